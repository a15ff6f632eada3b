// Feeds arbitrary bytes to the channel and manifest decoders. Whatever they
// accept must encode and be accepted again with the same values, and a
// manifest's payload digest must survive that round trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"

namespace {

namespace manifest = torvex::serverinstall::manifest;
namespace json = torvex::base::json;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto channel = manifest::ParseChannel(input);
  if (channel) {
    auto text = json::EncodeIndented(*channel);
    check(text.has_value(), "encoding a channel failed");
    auto again = manifest::ParseChannel(*text);
    check(again.has_value(), "a written channel was refused");
    check(json::EncodeCompact(*again).value_or("") == json::EncodeCompact(*channel).value_or("?"),
          "channel round trip changed it");
  }

  auto m = manifest::Parse(input);
  if (m) {
    auto digest = m->ArchivePayloadSHA256();
    check(digest.has_value() && digest->size() == 64, "no payload digest");
    auto text = json::EncodeIndented(*m);
    check(text.has_value(), "encoding a manifest failed");
    auto again = manifest::Parse(*text);
    check(again.has_value(), "a written manifest was refused");
    check(again->ArchivePayloadSHA256().value_or("") == *digest, "digest changed in a round trip");
    for (const auto& f : m->files) (void)m->SourcePath(f.source);
  }
  return 0;
}
