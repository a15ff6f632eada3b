// Feeds arbitrary bytes to the readers of what svn and svnlook print: the
// first byte picks the reader (info, list or log XML, the request search,
// youngest, file size, the first revision number, the commit receipt), the
// rest is the tool's output. Every reader must answer or refuse without
// crashing, and what it answers must be consistent with its input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/mobileworker/svn_replies.hpp"

namespace {

namespace mw = torvex::mobileworker;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mobile_svn_reply_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto kind = mw::parseInfoKind(out);
      if (kind) Check(*kind == "file" || *kind == "directory", "info kind");
      break;
    }
    case 1: {
      const std::string_view dir = out.size() > 3 ? out.substr(0, 3) : "";
      auto entries = mw::parseListEntries(out, dir);
      if (entries) {
        for (const auto& e : *entries) {
          Check(e.kind == "file" || e.kind == "directory", "list kind");
          Check(!e.path.empty() && e.path != "." && e.path != "..", "list name");
          Check(dir.empty() || e.path.starts_with(std::string(dir) + "/"), "list prefix");
          Check(!e.content_hash.has_value(), "list digest");
        }
      }
      break;
    }
    case 2:
      (void)mw::parseLogEntries(out);
      break;
    case 3: {
      auto found = mw::findRequestInLog(out, "6f1d2c3b-4a59-4e8f-9b7a-0c1d2e3f4a5b");
      if (found && *found != 0) Check(mw::parseLogEntries(out).has_value(), "search vs log");
      break;
    }
    case 4:
      (void)mw::parseYoungest(out);
      break;
    case 5: {
      auto bytes = mw::parseFileSize(out);
      if (bytes) Check(*bytes >= 0, "negative size");
      break;
    }
    case 6: {
      auto rev = mw::firstRevisionNumber(out);
      if (rev) Check(*rev >= 0, "negative revision");
      break;
    }
    default: {
      auto rev = mw::parseCommitReceipt(out);
      if (rev) {
        Check(*rev >= 0, "negative receipt");
        Check(out.find("Committed revision ") != std::string_view::npos, "receipt without line");
      }
      break;
    }
  }
  return 0;
}
