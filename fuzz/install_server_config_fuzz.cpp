// Feeds arbitrary bytes to the server configuration document decoder used
// by the schema migration. A document it accepts must encode, and the
// encoding must decode to the same members with the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/serverinstall/updater/server_config_migration.hpp"

namespace {

namespace updater = torvex::serverinstall::updater;
namespace json = torvex::base::json;

using torvex::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto doc = updater::decodeServerConfigDocument(input);
  if (!doc) return 0;
  const auto text = updater::encodeServerConfigDocument(*doc);
  check(text.has_value(), "an accepted document does not encode");
  check(!text->empty() && text->back() == '\n', "no final line feed");
  const auto back = updater::decodeServerConfigDocument(*text);
  check(back.has_value(), "the encoding does not decode");
  check(back->size() == doc->size(), "members lost in the round trip");
  for (const auto& [name, raw] : *doc) {
    const auto it = back->find(name);
    check(it != back->end(), "a member lost in the round trip");
    const auto a = json::Canonical(raw.text);
    const auto b = json::Canonical(it->second.text);
    check(a.has_value() && b.has_value() && *a == *b, "a value changed in the round trip");
  }
  return 0;
}
