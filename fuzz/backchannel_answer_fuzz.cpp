// The link service's reading of backchannel answers. The first byte picks
// the record: 0 entry, 1 projection, 2 upload projection, 3 upload status,
// 4 permit, 5 grant, 6 fetch metadata (the rest as "Name: value" lines).
// The rest is the answer body, decoded as the client does; an accepted
// permit or fetch must pass the permit check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "public-shares/backchannel/client.hpp"
#include "public-shares/backchannel/decode_json.hpp"
#include "public-shares/backchannel/protocol.hpp"

namespace {

namespace bc = torvex::publicshares::backchannel;
namespace authority = torvex::publicshares::authority;

// Aborts on a broken property so that the fuzzer sees a crash. The entry point picks a record type
// from the first byte and decodes the rest; for most types the validation result is dropped, as
// only a crash counts there. Permits and fetch metadata are held to explicit bounds once accepted.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "backchannel_answer_fuzz: %s\n", what);
    std::abort();
  }
}

template <class T>
bool Decode(std::string_view body, T& out) {
  // decodeJSON returns an error, so the negation makes true mean decoded; kJSONLimit is passed as
  // the limit for the body.
  return !bc::decodeJSON(bc::StringSource(body), out, bc::kJSONLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 9 gives 2, the upload projection.
  switch (data[0] % 7) {
    case 0: {
      authority::Entry e;
      if (Decode(body, e)) (void)e.Projection.Validate();
      break;
    }
    case 1: {
      torvex::publicshares::channel::Projection p;
      if (Decode(body, p)) (void)p.Validate();
      break;
    }
    case 2: {
      torvex::publicshares::channel::UploadProjection p;
      if (Decode(body, p)) (void)p.Validate();
      break;
    }
    case 3: {
      torvex::publicshares::channel::UploadStatus s;
      if (Decode(body, s)) (void)s.Valid();
      break;
    }
    case 4: {
      authority::ObjectPermit p;
      if (Decode(body, p) && bc::validPermit(p, 7)) {
        // Restates the bounds apart from validPermit, so loosening that check shows up here: a key
        // of exactly 64 bytes and a name of at most 512.
        Check(p.CacheKey.size() == 64 && p.DisplayName.size() <= 512, "permit check too lax");
      }
      break;
    }
    case 5: {
      torvex::publicshares::recipientotp::Grant g;
      (void)Decode(body, g);
      break;
    }
    default: {
      std::map<std::string, std::string, std::less<>> headers;
      std::string_view in = body;
      while (!in.empty()) {
        const std::size_t nl = in.find('\n');
        const std::string_view line = in.substr(0, nl);
        const std::size_t colon = line.find(": ");
        if (colon != std::string_view::npos) {
          // Splits at the first ": ", so "A: b: c" gives the name "A" and the value "b: c". A line
          // without the separator is skipped, and emplace keeps the first of two equal names.
          headers.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
        }
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
      }
      torvex::base::Result<authority::FetchedLeaf> leaf = bc::fetchMetadata(
          [&](std::string_view name) -> std::optional<std::string> {
            auto it = headers.find(name);
            if (it == headers.end()) return std::nullopt;
            return it->second;
          },
          7);
      if (leaf) {
        // Rebuilds a permit from the fetched fields and checks it with the same 7 that
        // fetchMetadata was given.
        Check(bc::validPermit({leaf->CacheKey, leaf->DisplayName, leaf->Revision}, 7),
              "fetch accepted past the permit check");
        Check(leaf->Size >= 0 && leaf->MD5.size() == 32, "fetch size or digest accepted");
      }
      break;
    }
  }
  return 0;
}
