// Feeds arbitrary upload directories to the quarantine budget's record
// reads. The input is split at the first two "\n--\n" into RESERVED,
// meta.json and payload; an empty part leaves its file out. What the budget
// accepts must name a channel in canonical form and count a positive size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/confined_dir.hpp"
#include "base/uuid.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_dir.hpp"
#include "public-shares/intake/usage.hpp"

namespace {

constexpr const char* kUpload = "0a000000-0000-4000-8000-000000000001";

const std::string& Root() { return torvex::fuzz::scratchDir("intake-job-usage-fuzz-"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace intake = torvex::publicshares::intake;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string dir = Root() + "/" + kUpload;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  for (const char* name : {"RESERVED", "meta.json", "payload"}) {
    const std::size_t cut = rest.find("\n--\n");
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
    if (part.empty()) continue;
    std::ofstream(dir + "/" + name, std::ios::binary) << part;
  }
  torvex::base::Result<torvex::base::ConfinedDir> root = torvex::base::ConfinedDir::Open(Root());
  torvex::fuzz::check(root.has_value(), "the fixture root does not open");
  torvex::base::Result<intake::JobUsage> used = intake::jobUsage(*root, kUpload);
  if (!used) return 0;
  torvex::fuzz::check(torvex::base::IsCanonicalUuid(used->ChannelID),
                      "a counted upload names no canonical channel");
  torvex::fuzz::check(used->Bytes > 0, "a counted upload counts no bytes");
  return 0;
}
