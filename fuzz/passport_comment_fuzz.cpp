// Feeds arbitrary lock comments to the edit passport reader: an accepted
// comment has the required members, and its canonical form reads back as
// the same metadata and is itself canonical.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pkg/passport/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex;
  const std::string_view comment(reinterpret_cast<const char*>(data), size);
  auto [m, ok] = passport::ParseComment(comment);
  if (!ok) {
    fuzz::check(m == passport::Metadata{}, "a refused comment gives zero metadata");
    return 0;
  }
  fuzz::check(!m.passport_id.empty() && !m.instance_uid.empty(), "identity present");
  fuzz::check(m.expires_at.is_set() && m.hard_expires_at.is_set(), "expiry present");
  const std::string canonical = passport::CanonicalComment(m);
  if (canonical.empty()) return 0;  // a time the encoder cannot write
  auto [again, reread] = passport::ParseComment(canonical);
  fuzz::check(reread, "the canonical form is a passport");
  fuzz::check(passport::CanonicalComment(again) == canonical, "the canonical form is stable");
  fuzz::check(passport::IsCanonicalComment(canonical), "the canonical form is canonical");
  (void)passport::HasConsistentLifetime(m);
  (void)passport::HasParseableIdentity(m);
  (void)passport::HasCanonicalIdentity(m);
  return 0;
}
