/*
 * Tests the path from a posted body to the selected objects without a server or a cache. A table
 * sends form bodies through the parser and the selection against one made-up share; further tests
 * cover repeated fields, repeated ids, malformed input and the size limit of the body.
 */
#include "public-shares/web/bundle_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/form.hpp"
#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// The paths are chosen to trip a plain prefix match: "a//sub/three.txt" and "./a/four.txt" both
// belong to folder a, while "ab/two.txt" only begins with the same letter. The slug has characters
// that may not stay in an archive name.
channel::Projection share() {
  channel::Projection p;
  p.Alias = "acme";
  p.Slug = "Plany: 2024?";
  p.Objects = {
      {"id-a1", "a/one.txt", 1},   {"id-ab", "ab/two.txt", 2},  {"id-a2", "a//sub/three.txt", 3},
      {"id-root", "root.txt", 4},  {"id-dot", "./a/four.txt", 5}, {"id-x", "x", 6},
  };
  return p;
}

std::vector<std::string> ids(const bundleSelection& s) {
  std::vector<std::string> out;
  for (const auto& o : s.Objects) out.push_back(o.PublicID);
  return out;
}

// Sends a harmless query along, as a real post carries its visit there. When parsing fails it
// records the failure and returns an empty form, so the table goes on with its next row.
bundleForm parsed(std::string_view body) {
  base::Result<bundleForm> form = parseBundleForm(kForm, body, "v=token");
  EXPECT_TRUE(form) << body;
  return form ? *form : bundleForm{};
}

TEST(SelectBundleObjects, Table) {
  struct Case {
    // The ids in `want` are compared even when `ok` is false: ticking id-root and an unknown id
    // still leaves id-root in the selection.
    std::string body;
    std::vector<std::string> want;
    std::string base;
    bool ok;
  };
  // Listed in the order of share(), which the selection has to keep.
  const std::vector<std::string> all = {"id-a1", "id-ab", "id-a2", "id-root", "id-dot", "id-x"};
  const std::vector<Case> cases = {
      {"all=1", all, "Plany_ 2024_", true},
      // all wins over the other fields.
      {"folder=ab&object=id-x&all=1", all, "Plany_ 2024_", true},
      {"all=yes", {}, "Plany_ 2024_-wybrane", false},
      // A folder does not take the objects of a longer name beside it.
      {"folder=a", {"id-a1", "id-a2", "id-dot"}, "a", true},
      {"folder=a%2F", {"id-a1", "id-a2", "id-dot"}, "a", true},
      {"folder=a%2F%2F", {"id-a1", "id-a2", "id-dot"}, "a", true},
      {"folder=%2Fa%2F.%2F", {"id-a1", "id-a2", "id-dot"}, "a", true},
      {"folder=ab", {"id-ab"}, "ab", true},
      {"folder=a%2Fsub", {"id-a2"}, "sub", true},
      {"folder=missing", {}, "missing", false},
      // A file is no folder.
      {"folder=root.txt", {}, "root.txt", false},
      // Ticked ids in projection order, each once.
      {"object=id-x&object=id-a1&object=id-x", {"id-a1", "id-x"}, "Plany_ 2024_-wybrane", true},
      {"object=&object=id-root", {"id-root"}, "Plany_ 2024_-wybrane", true},
      {"object=id-root&object=gone", {"id-root"}, "Plany_ 2024_-wybrane", false},
      {"object=", {}, "Plany_ 2024_-wybrane", false},
      {"", {}, "Plany_ 2024_-wybrane", false},
      // An empty folder falls through to the ticked ids.
      {"folder=&object=id-ab", {"id-ab"}, "Plany_ 2024_-wybrane", true},
  };
  const channel::Projection p = share();
  for (const Case& c : cases) {
    const bundleSelection got = selectBundleObjects(parsed(c.body), p);
    EXPECT_EQ(ids(got), c.want) << c.body;
    EXPECT_EQ(got.BaseName, c.base) << c.body;
    EXPECT_EQ(got.OK, c.ok) << c.body;
  }
}

// The selection lets an empty share through; it is the route that refuses it, by its count check.
TEST(SelectBundleObjects, EmptyShareIsOkForAll) {
  channel::Projection p = share();
  p.Objects.clear();
  const bundleSelection got = selectBundleObjects(parsed("all=1"), p);
  EXPECT_TRUE(got.OK);
  EXPECT_TRUE(got.Objects.empty());
}

TEST(SelectBundleObjects, RepeatedPublicIdTakenOnce) {
  channel::Projection p = share();
  p.Objects.push_back({"id-x", "again/x", 7});
  const bundleSelection got = selectBundleObjects(parsed("object=id-x"), p);
  EXPECT_EQ(ids(got), std::vector<std::string>{"id-x"});
  // The earlier of the two objects is the one kept, so the name is not "again/x".
  EXPECT_EQ(got.Objects.front().DisplayName, "x");
}

TEST(ParseBundleForm, FieldsAndKinds) {
  base::Result<bundleForm> f =
      parseBundleForm(kForm, "all=0&all=1&folder=a&folder=b&object=1&object=2", "all=1");
  ASSERT_TRUE(f);
  // The first value in the body wins, over both the later 1 and the 1 in the query.
  EXPECT_EQ(f->All, "0");
  EXPECT_EQ(f->Folder, "a");
  EXPECT_EQ(f->Objects, (std::vector<std::string>{"1", "2"}));

  // Query parameters are no fields.
  f = parseBundleForm(kForm, "", "all=1&folder=a&object=x");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->All.empty() && f->Folder.empty() && f->Objects.empty());

  // Another kind of body posts nothing; a bad body or query is an error.
  f = parseBundleForm("multipart/form-data; boundary=x", "all=1", "");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->All.empty());
  EXPECT_FALSE(parseBundleForm(kForm, "all=%zz", ""));
  // The body is fine here; the broken escape in the query alone is enough to fail.
  EXPECT_FALSE(parseBundleForm(kForm, "all=1", "v=%zz"));
  // A malformed content type is an error, whereas the well-formed but foreign one above gave an
  // empty form.
  EXPECT_FALSE(parseBundleForm("text/;;", "all=1", ""));
}

base::HTTPRequest posted(std::string body) {
  base::HTTPRequest r = testRequest("POST", "/acme/photos/bundle?v=token");
  setBody(r, "application/x-www-form-urlencoded", std::move(body));
  return r;
}

TEST(ReadBundleForm, LimitIsInclusive) {
  std::string body = "all=1&object=";
  // The padding brings the body to exactly the limit. The text before it has 13 characters, so the
  // single object id is 13 shorter than the limit.
  body.resize(kMaxBundleForm, 'x');
  base::Result<bundleForm> f = readBundleForm(posted(body));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->All, "1");
  ASSERT_EQ(f->Objects.size(), 1u);
  EXPECT_EQ(f->Objects[0].size(), kMaxBundleForm - 13);

  // One more byte crosses the limit, and the whole form is refused rather than cut short.
  body.push_back('x');
  f = readBundleForm(posted(body));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(base::ErrBodyTooLarge));
}

}  // namespace
}  // namespace torvex::publicshares::web
