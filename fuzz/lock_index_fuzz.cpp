// Feeds arbitrary `svnadmin lslocks` listings to the whole-index reader: a
// parsed reservation has a clean relative path, seen once, a token, an
// owner and a UTC creation time that reads back.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/servertool/reservation_lock_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = servertool::parseLockIndex(in);
  if (!parsed) return 0;
  std::set<std::string> paths;
  for (const reservation::v1::Reservation& r : *parsed) {
    fuzz::check(!r.path.empty() && r.path.front() != '/' && r.path.back() != '/',
                "path relative and clean at its ends");
    fuzz::check(r.path.find("//") == std::string::npos, "no empty segment");
    fuzz::check(paths.insert(r.path).second, "path seen once");
    fuzz::check(!r.token.empty() && !r.owner_id.empty(), "token and owner present");
    fuzz::check(r.owner_realm_id.empty(), "realm left to the caller");
    auto created = base::ParseRFC3339(r.created_at);
    fuzz::check(created.has_value() && r.created_at.back() == 'Z', "created time in UTC");
    fuzz::check(base::FormatRFC3339(*created) == r.created_at, "created time reads back");
  }
  return 0;
}
