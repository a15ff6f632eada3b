// Feeds arbitrary bytes to the swap journal reader as recovery meets them
// on disk: the decoding, the identity checks against fixed paths, and for a
// journal that passes, its encoding must read back as the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/svnrotate/journal.hpp"

namespace svnrotate = torvex::svnrotate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<svnrotate::swapRecord> record = svnrotate::decodeSwapJournal(text);
  if (!record) return 0;
  if (record->validate("/srv/repos/r1", "/srv/archive")) return 0;
  torvex::base::Result<std::string> encoded = svnrotate::encodeSwapJournal(*record);
  if (!encoded) std::abort();
  torvex::base::Result<svnrotate::swapRecord> back = svnrotate::decodeSwapJournal(*encoded);
  if (!back || back->validate("/srv/repos/r1", "/srv/archive")) std::abort();
  if (!(back->meta == record->meta) || back->Artifacts != record->Artifacts ||
      back->Repo != record->Repo || back->Work != record->Work) {
    std::abort();
  }
  torvex::base::Result<std::string> again = svnrotate::encodeSwapJournal(*back);
  if (!again || *again != *encoded) std::abort();
  return 0;
}
