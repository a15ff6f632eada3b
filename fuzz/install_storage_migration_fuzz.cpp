// Feeds arbitrary documents to the public storage migration planner and
// arbitrary crontabs to the capacity line merge. Input: the server.json
// text, a NUL byte, the crontab text. A planned migration's document must
// decode, keep every other member's value and carry the new root; a merged
// crontab keeps every unmarked row in order and ends with exactly one line.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_dir.hpp"
#include "internal/serverinstall/cronjob/cronjob.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/serverinstall/updater/server_config_migration.hpp"

namespace {

namespace si = torvex::serverinstall;
namespace json = torvex::base::json;
using torvex::fuzz::check;

// The planner's surroundings: a configuration rooted in a scratch directory and a release whose
// single contract carries one changed layout default. CheckPlan supplies the server.json that goes
// with them.
struct Fixture {
  std::string dir;
  std::shared_ptr<si::config::Config> config = std::make_shared<si::config::Config>();
  si::manifest::Manifest release;
  Fixture() {
    // Off /tmp, which the planner refuses as temporary storage.
    dir = torvex::fuzz::scratchDir("install-storage-fuzz-", "/dev/shm");
    config->SysconfDir = dir;
    // CheckPlan derives the root it expects from this value, dir + "/downloads/authority", so the
    // two must change together.
    config->PublicDownloadsDir = dir + "/downloads";
    si::manifest::ConfigContract c;
    c.name = "public-download-storage";
    c.default_changed = {{"layout", "", "torvex.public-download-storage/v1"}};
    release.configs = {c};
  }
};

void CheckPlan(std::string_view doc) {
  // Built on the first call and kept for the whole process; each run only overwrites server.json
  // in the same directory.
  static Fixture fx;
  const std::string path = fx.dir + "/server.json";
  {
    // The enclosing block closes the stream, so the bytes are flushed to disk before the planner
    // reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }
  ::chmod(path.c_str(), 0644);
  std::ostringstream out;
  std::istringstream in;
  si::updater::Runner runner = si::updater::NewRunner(fx.config, nullptr, nullptr, out, in);
  auto plan = runner.planConfigMigrations(fx.release);
  // Refusing the document and finding nothing to migrate are both valid outcomes; the checks below
  // apply only to a migration that was planned.
  if (!plan || plan->empty()) return;
  check(plan->size() == 1, "one document, one migration");
  const auto& m = (*plan)[0];
  auto before = si::updater::decodeServerConfigDocument(doc);
  auto after = si::updater::decodeServerConfigDocument(m.Data);
  check(before.has_value(), "a migration planned from a document that does not decode");
  check(after.has_value(), "the migrated document does not decode");
  // Equal counts, together with the lookup of every earlier name in the loop, prove that both
  // documents hold the same set of names.
  check(after->size() == before->size(), "members added or lost");
  for (const auto& [name, raw] : *before) {
    const auto it = after->find(name);
    check(it != after->end(), "a member lost");
    // The migration rewrites this member, so only its presence is compared here; its new content
    // is checked after the loop.
    if (name == "public_shares") continue;
    // Canonical forms are compared because the migrated document may be laid out differently while
    // its values stay the same.
    const auto a = json::Canonical(raw.text);
    const auto b = json::Canonical(it->second.text);
    check(a.has_value() && b.has_value() && *a == *b, "another member's value changed");
  }
  auto section = si::updater::decodeServerConfigDocument((*after)["public_shares"].text);
  check(section.has_value(), "the section does not decode");
  std::string root;
  // Decode returns an error that tests false on success, hence the negation; root is compared only
  // once it has been filled.
  check(!json::Decode((*section)["authority_staging_root"].text, root) &&
            root == fx.dir + "/downloads/authority",
        "the new root is not written");
  check(m.Directories.size() == 1 && m.Directories[0].Required >= 0, "directory budget");
}

// Works out the expected crontab with its own row splitting and compares the whole text, so a
// lost, reordered or altered row shows up as a mismatch.
void CheckMerge(std::string_view current) {
  const std::string line = "* * * * * '/a' -config '/b' alert capacity --scheduled # torvex-capacity-v1";
  const std::string merged = si::cronjob::Merge(current, line);
  check(merged.size() > line.size() && merged.ends_with(line + "\n"), "the line is not last");
  std::vector<std::string> kept;
  std::string_view rest = current;
  // Only one final line feed is dropped, as it ends the last row rather than starting another.
  // "a\n\n" therefore gives the rows "a" and "".
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // An empty crontab has no rows, while a lone "\n" has one empty row that must be kept. Testing
  // rest instead would confuse the two.
  if (!current.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = rest.find('\n', start);
      const std::string_view row = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
      // Trimming serves the marker test alone, so a marked row with trailing blanks is still
      // dropped while a kept row retains its own blanks.
      if (!torvex::base::TrimSpace(row).ends_with("# torvex-capacity-v1")) kept.emplace_back(row);
      // The exit comes after the row is stored, otherwise the last row, which has no line feed
      // left, would be lost.
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  std::string want;
  for (const std::string& row : kept) want += row + "\n";
  want += line + "\n";
  check(merged == want, "unmarked rows not kept in order");
  // The line ends with the marker, so a second merge must remove the one already there before
  // appending it again.
  check(si::cronjob::Merge(merged, line) == merged, "merging twice changes the crontab");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, substr takes the whole input as the document and the merge is skipped. A NUL in
  // last place still runs the merge, on an empty crontab. Later NULs stay in the crontab text.
  const std::size_t nul = input.find('\0');
  CheckPlan(input.substr(0, nul));
  if (nul != std::string_view::npos) CheckMerge(input.substr(nul + 1));
  return 0;
}
