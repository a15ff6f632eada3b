// Feeds arbitrary bytes to the public links state reader, then builds the
// answer. Input: the request, optionally followed by a NUL byte and a JSON
// list of items (read leniently) to build it over. An accepted request
// always builds over the fixed items; every answer lists each item's
// version once, its changes ascending and only where the known version
// differs, and reads back as written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/publicstate/build.hpp"
#include "pkg/publicstate/request.hpp"

namespace {

using namespace torvex;

// The second item is a copy of the first with another channel id and one mapped object. Its id
// sorts before the first one's, yet it is returned last, so Build gets its items out of order and
// the ascending check has something to catch.
std::vector<publicstate::Item> fixedItems() {
  publicstate::Item a;
  a.repo_display_name = "Docs & <more>";
  a.share.channel_id = "cccccccc-0000-4000-8000-000000000001";
  a.share.repo_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  a.share.alias = "acme";
  a.share.slug = "photos";
  a.share.state = "active";
  a.share.source_root = ".";
  a.share.updated_at = "2026-01-02T03:04:06Z";
  publicstate::Item b = a;
  b.share.channel_id = "00000000-0000-4000-8000-000000000000";
  b.share.object_map = {{"p1", "a.txt", "A", 1}};
  return {a, b};
}

// Holds for any answer that Build gives, over the fixed items or over items from the input. The
// items themselves serve only for their number.
void checkAnswer(const publicstate::Request& request, const std::vector<publicstate::Item>& items,
                 const publicstate::Response& r) {
  fuzz::check(r.complete && r.schema == publicstate::kSchema, "complete, own schema");
  fuzz::check(r.base == base::Sha256Hex(*base::json::EncodeCompact(request.known)),
              "base digests the known object");
  // Versions are keyed by channel id, so equal counts also mean that no two items were folded into
  // one id.
  fuzz::check(r.versions.size() == items.size(), "one version per item");
  for (std::size_t i = 0; i < r.changes.size(); ++i) {
    const std::string& id = r.changes[i].share.channel_id;
    // The strict comparison refuses a repeated id as well as a wrong order.
    fuzz::check(i == 0 || r.changes[i - 1].share.channel_id < id, "changes ascending, once");
    // A change is allowed when the client does not know the id or knows another version. The at
    // call throws if a changed id has no version, which also ends the run.
    auto known = request.known.find(id);
    fuzz::check(known == request.known.end() || known->second != r.versions.at(id),
                "a change differs from the known version");
  }
  // Together with the check above, this shows that no changed item was left out. With two items of
  // which one is known at its current version, unchanged is 1 and changes must hold 1. Known ids
  // without an item are not counted, because the loop runs over the versions.
  std::size_t unchanged = 0;
  for (const auto& [id, version] : r.versions) {
    auto known = request.known.find(id);
    if (known != request.known.end() && known->second == version) ++unchanged;
  }
  fuzz::check(unchanged + r.changes.size() == items.size(), "every item changed or known");
  base::Result<std::string> text = base::json::EncodeCompact(r);
  fuzz::check(text.has_value(), "answer encodes");
  publicstate::Response back;
  fuzz::check(!base::json::Decode(*text, back) && back == r, "answer reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Without a NUL byte, cut is npos and substr takes the whole input as the request.
  const std::size_t cut = in.find('\0');
  base::Result<publicstate::Request> request = publicstate::ParseRequest(in.substr(0, cut));
  if (!request) return 0;
  fuzz::check(!publicstate::validateRequest(*request), "accepted request is valid");
  const publicstate::Binding binding{"files-example", "3b241101-e2bb-4255-8caf-4136c566a962",
                                     "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  std::vector<publicstate::Item> items = fixedItems();
  base::Result<publicstate::Response> fixed = publicstate::Build(binding, *request, items);
  fuzz::check(fixed.has_value(), "fixed items always build");
  checkAnswer(*request, items, *fixed);
  // Has to come before cut + 1, which would wrap to 0 for npos and read the request again as the
  // item list.
  if (cut == std::string_view::npos) return 0;
  std::vector<publicstate::Item> given;
  if (base::json::Decode(in.substr(cut + 1), given, base::json::Mode::kLenient)) return 0;
  base::Result<publicstate::Response> built = publicstate::Build(binding, *request, given);
  // Items from the input may be refused, unlike the fixed ones, so only an answer that was built
  // is checked.
  if (built) checkAnswer(*request, given, *built);
  return 0;
}
