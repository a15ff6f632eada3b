/*
 * Tests the digests and the change list against a golden file that holds a binding, the digest of
 * an empty known map, and items as JSON text with their expected versions. The tests feed the
 * versions of one answer back as the known map of the next, which is how a client would use them,
 * and compare encoded answers and error messages word for word.
 */
#include "pkg/publicstate/build.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files_testing.hpp"
#include "base/json.hpp"

namespace torvex::publicstate {
namespace {

// `item` is JSON text held in a string, not a nested object, so that the encoder's output can be
// compared with it byte by byte.
struct GoldenItem {
  std::string item;
  std::string version;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("item", &GoldenItem::item), Member("version", &GoldenItem::version)};
  }
};

struct Golden {
  Binding binding;
  std::string empty_known_base;
  std::vector<GoldenItem> items;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("binding", &Golden::binding),
                      Member("empty_known_base", &Golden::empty_known_base),
                      Member("items", &Golden::items)};
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without the
// environment variable the golden file is looked up below the current directory.
Golden ReadGolden() {
  const char* src = std::getenv("TORVEX_SOURCE_DIR");
  Golden g;
  EXPECT_FALSE(base::json::Decode(
      base::testing::ReadText(std::string(src ? src : ".") + "/tests/golden/public-links-digests.json"),
      g));
  EXPECT_EQ(g.items.size(), 2u);
  return g;
}

std::vector<Item> GoldenItems(const Golden& g) {
  std::vector<Item> items;
  for (const GoldenItem& gi : g.items) {
    Item item;
    EXPECT_FALSE(base::json::Decode(gi.item, item)) << gi.item;
    // Versions are digests of encoded text, so an item that does not encode back to the same bytes
    // could not match its golden version either.
    EXPECT_EQ(*base::json::EncodeCompact(item), gi.item);
    items.push_back(item);
  }
  return items;
}

Request Asking(std::map<std::string, std::string> known = {}) {
  return Request{std::string(kSchema), std::move(known)};
}

TEST(Build, GoldenDigests) {
  const Golden g = ReadGolden();
  const std::vector<Item> items = GoldenItems(g);
  base::Result<Response> r = Build(g.binding, Asking(), items);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->base, g.empty_known_base);
  EXPECT_TRUE(r->complete);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(r->versions.at(items[i].share.channel_id), g.items[i].version);
  }
  // The invitation message is never part of the version.
  Item invited = items[0];
  invited.share.invitation_message = "Hello";
  EXPECT_EQ(*itemVersion(g.binding, invited), g.items[0].version);
  // Another client, another version.
  Binding other = g.binding;
  other.client_id = "c0a80121-7ac0-4e1c-9c6d-2f3e4a5b6c7d";
  EXPECT_NE(*itemVersion(other, items[0]), g.items[0].version);
}

TEST(Build, KnownVersionsDecideTheChanges) {
  const Golden g = ReadGolden();
  const std::vector<Item> items = GoldenItems(g);
  // Given in descending order, listed ascending.
  std::vector<Item> reversed(items.rbegin(), items.rend());
  base::Result<Response> first = Build(g.binding, Asking(), reversed);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->changes.size(), 2u);
  // Relies on the golden file listing its items by ascending channel id.
  EXPECT_EQ(first->changes[0], items[0]);
  EXPECT_EQ(first->changes[1], items[1]);

  std::map<std::string, std::string> known = first->versions;
  known["dddddddd-0000-4000-8000-000000000009"] = std::string(64, '1');  // gone meanwhile
  base::Result<Response> same = Build(g.binding, Asking(known), items);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->changes.empty());
  EXPECT_EQ(same->versions, first->versions);
  // The id that is gone does not appear in `versions`, but it was part of the known map, and
  // `base` is the digest of that whole map.
  EXPECT_NE(same->base, first->base);

  // An upper-case version is accepted but never equal.
  std::map<std::string, std::string> upper = first->versions;
  // Digits have no upper case, so the test needs at least one letter in this golden version;
  // otherwise nothing would differ.
  for (char& c : upper[items[1].share.channel_id]) c = static_cast<char>(std::toupper(c));
  base::Result<Response> shouting = Build(g.binding, Asking(upper), items);
  ASSERT_TRUE(shouting);
  ASSERT_EQ(shouting->changes.size(), 1u);
  EXPECT_EQ(shouting->changes[0], items[1]);

  base::Result<Response> none = Build(g.binding, Asking(), {});
  ASSERT_TRUE(none);
  // Without items, `versions` and `changes` are still written, as {} and [], and the answer still
  // counts as complete.
  EXPECT_EQ(*base::json::EncodeCompact(*none),
            "{\"schema\":\"torvex.public-links-state/v1\",\"binding\":{\"server_id\":"
            "\"files-example\",\"client_id\":\"3b241101-e2bb-4255-8caf-4136c566a962\","
            "\"realm_id\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"},\"base\":\"" +
                g.empty_known_base + "\",\"complete\":true,\"versions\":{},\"changes\":[]}");
}

// Each case must fail with its own message. The known name "x" comes with a well-formed version,
// so it is the name that is refused, and the duplicate case repeats an id with another item in
// between, so the check cannot rely on neighbours.
TEST(Build, Refusals) {
  const Golden g = ReadGolden();
  const std::vector<Item> items = GoldenItems(g);
  Item upper = items[0];
  // Upper-case digits make the id non-canonical, which is enough for a refusal.
  upper.share.channel_id = "CCCCCCCC-0000-4000-8000-000000000001";
  Item bad_repo = items[0];
  // The channel id stays valid here, so the refusal comes from the repository id.
  bad_repo.share.repo_id = "";
  // One item above the limit. They are all duplicates too, so the expected message shows that the
  // count is tested before any item is looked at.
  std::vector<Item> many(kMaxItems + 1, items[0]);
  struct Case {
    std::string name;
    Request request;
    std::vector<Item> items;
    std::string err;
  } cases[] = {
      {"schema", Request{"torvex.public-links-state/v2", {}}, items,
       "invalid public link state request"},
      {"known name", Asking({{"x", std::string(64, 'a')}}), items,
       "invalid public link state request"},
      {"too many", Asking(), many, "too many public links"},
      {"channel id", Asking(), {upper}, "invalid public link identity"},
      {"repo id", Asking(), {bad_repo}, "invalid public link identity"},
      {"duplicate", Asking(), {items[0], items[1], items[0]}, "duplicate public link identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Response> r = Build(g.binding, c.request, c.items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

}  // namespace
}  // namespace torvex::publicstate
