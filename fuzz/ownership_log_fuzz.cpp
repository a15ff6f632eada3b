// Feeds arbitrary bytes as `svn log --xml` output to the log reader and
// replays what it accepts. A replay may refuse the history but never
// crash; an accepted one lists each file once, sorted, without a leading
// "/", with an id of 64 lower-case hex digits and a creation no later than
// the head.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pkg/pathownership/log.hpp"
#include "pkg/pathownership/replay.hpp"

namespace po = torvex::pathownership;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<std::vector<po::Revision>> log = po::ParseLog(input);
  if (!log) return 0;
  const auto head = static_cast<std::int64_t>(log->size());
  torvex::base::Result<po::Snapshot> snap = po::Replay(torvex::base::Background(), "fuzz", head, *log);
  if (!snap) {
    torvex::fuzz::check(!snap.error().text().empty(), "refusal without text");
    return 0;
  }
  torvex::fuzz::check(snap->Revision == head, "head not kept");
  for (std::size_t i = 0; i < snap->Entries.size(); ++i) {
    const po::Entry& e = snap->Entries[i];
    torvex::fuzz::check(!e.Path.empty() && e.Path.front() != '/', "entry path form");
    torvex::fuzz::check(i == 0 || snap->Entries[i - 1].Path < e.Path, "entries not sorted");
    torvex::fuzz::check(e.ID.size() == 64 && e.ID.find_first_not_of("0123456789abcdef") ==
                                                 std::string_view::npos,
                        "object id form");
    torvex::fuzz::check(e.Kind == "file", "directory listed");
    torvex::fuzz::check(e.CreatedRevision >= 0 && e.CreatedRevision <= head, "creation revision");
  }
  return 0;
}
