// torvex-release-manifest: writes the manifest or the channel document of a
// release to standard output, for scripts/release to sign and publish.
//
//   torvex-release-manifest manifest -id ID -sequence N -layout FILE -payload DIR
//   torvex-release-manifest channel -id ID -sequence N
//
// Each layout line is "source target kind mode owner group"; the payload of
// a line is DIR/source. Each document is read back through the installer's
// own parser before it is printed.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"

namespace {

namespace mf = torvex::serverinstall::manifest;
using torvex::base::Result;

// Release payloads are stripped programs of a few megabytes.
constexpr std::size_t kMaxPayload = std::size_t{1} << 30;

// Builds one entry per non-blank layout line, in layout order, and stops at the first bad line or
// unreadable payload, so a caller gets the whole list or an error. A layout with only blank lines
// yields an empty list, not an error here.
Result<std::vector<mf::File>> ReadLayout(const std::string& layout, const std::string& payload) {
  Result<std::string> text = torvex::base::ReadRecordFile(layout, 1 << 20, {.allowed_group_other_bits = 077});
  if (!text) return torvex::base::Fail(text.error());
  std::vector<mf::File> files;
  std::istringstream lines(*text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    if (torvex::base::IsBlank(line)) continue;
    std::vector<std::string_view> f = torvex::base::Fields(line);
    if (f.size() != 6) {
      return torvex::base::Fail(torvex::base::Errorf("{}:{}: want source target kind mode owner group", layout, n));
    }
    // The fields are string_views, so they are copied into strings before the next getline
    // overwrites line. The last member starts empty because the digest comes from the payload, not
    // the layout.
    mf::File file{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                  std::string(f[4]), std::string(f[5]), ""};
    Result<std::string> bytes = torvex::base::ReadRecordFile(payload + "/" + file.source, kMaxPayload,
                                                            {.allowed_group_other_bits = 077});
    if (!bytes) return torvex::base::Fail(bytes.error());
    file.sha256 = torvex::base::Sha256Hex(*bytes);
    files.push_back(std::move(file));
  }
  return files;
}

// Takes files by value so that main can move the list in.
Result<std::string> ManifestText(const std::string& id, std::uint64_t sequence, std::vector<mf::File> files) {
  mf::Manifest m;
  m.schema_version = 2;
  m.release_id = id;
  m.platform = "linux-amd64";
  m.sequence = sequence;
  m.security_epoch = 1;
  m.files = std::move(files);
  Result<std::string> text = torvex::base::json::EncodeIndented(m);
  if (!text) return text;
  *text += "\n";
  // Parses the exact text that is returned, newline included. The parsed value is dropped; only
  // its error matters.
  if (Result<mf::Manifest> back = mf::Parse(*text); !back) return torvex::base::Fail(back.error());
  return text;
}

Result<std::string> ChannelText(const std::string& id, std::uint64_t sequence) {
  mf::Channel c;
  c.schema_version = 1;
  c.release_id = id;
  // {platform} stays in the output as literal text: id r1 gives
  // releases/r1/{platform}/manifest.json.
  c.manifest = "releases/" + id + "/{platform}/manifest.json";
  c.sequence = sequence;
  c.security_epoch = 1;
  Result<std::string> text = torvex::base::json::EncodeIndented(c);
  if (!text) return text;
  *text += "\n";
  if (Result<mf::Channel> back = mf::ParseChannel(*text); !back) return torvex::base::Fail(back.error());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string kind = args.empty() ? "" : args[0];
  // Also catches an empty command line, which makes args.begin() + 1 below valid.
  if (kind != "manifest" && kind != "channel") {
    std::cerr << "usage: torvex-release-manifest manifest|channel -id ID -sequence N [-layout FILE -payload DIR]\n";
    return 64;
  }
  torvex::base::FlagSet flags("torvex-release-manifest " + kind);
  // Flag messages go to stderr because stdout must carry nothing but the document.
  flags.set_output([](std::string_view s) { std::cerr << s; });
  std::string* id = flags.string_flag("id", "", "release `identifier`");
  std::int64_t* sequence = flags.int64_flag("sequence", 0, "release sequence, above every earlier one");
  std::string* layout = flags.string_flag("layout", "", "layout `file` (manifest only)");
  std::string* payload = flags.string_flag("payload", "", "payload `directory` (manifest only)");
  // parse has to run first, since the later tests read what it stored. The default of 0 means that
  // leaving out -sequence is refused as well.
  if (flags.parse({args.begin() + 1, args.end()}) || !flags.args().empty() || *sequence <= 0) {
    if (*sequence <= 0) std::cerr << "torvex-release-manifest: -sequence must be positive\n";
    return 64;
  }
  // Starts as the error, so a manifest run lacking either flag matches no branch below and exits
  // with 1, not 64.
  Result<std::string> text = torvex::base::Fail(torvex::base::Errorf("-layout and -payload are required"));
  if (kind == "channel") {
    // The sequence is at least 1 by now, so the cast to unsigned keeps its value.
    text = ChannelText(*id, static_cast<std::uint64_t>(*sequence));
  } else if (!layout->empty() && !payload->empty()) {
    Result<std::vector<mf::File>> files = ReadLayout(*layout, *payload);
    text = files ? ManifestText(*id, static_cast<std::uint64_t>(*sequence), std::move(*files))
                 : torvex::base::Fail(files.error());
  }
  if (!text) {
    std::cerr << "torvex-release-manifest: " << text.error().text() << "\n";
    return 1;
  }
  std::cout << *text;
  // Flushing before the stream is tested lets a failed write, such as on a full disk, show up in
  // the exit status.
  std::cout.flush();
  return std::cout ? 0 : 1;
}
