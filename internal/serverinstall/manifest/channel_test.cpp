/*
 * Pins what ParseChannel accepts, what it fills in and the exact text of its refusals. Doc builds
 * a valid version 1 document around a given manifest path, and the tests vary that path or add
 * text after it. The table tests also fix the order of the checks, so moving a check in the parser
 * shows up here as a changed message.
 */
#include "internal/serverinstall/manifest/channel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::serverinstall::manifest {
namespace {

// The manifest text goes between the quotes unescaped, so callers write JSON escapes themselves.
// Extra members come last and must bring their own leading comma.
std::string Doc(std::string_view manifest, std::string_view extra = "") {
  return R"({"schema_version": 1, "release_id": "r7", "manifest": ")" + std::string(manifest) +
         R"(", "sequence": 7, "security_epoch": 2)" + std::string(extra) + "}";
}

TEST(ChannelTest, ParsesAndKeepsValues) {
  // A leading byte order mark and trailing white space surround the document to show that neither
  // disturbs decoding.
  base::Result<Channel> c = ParseChannel(
      "\xEF\xBB\xBF" + Doc("releases/r7/{platform}/manifest.json", R"(, "svn_revision": "41")") +
      "\n\t ");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->release_id, "r7");
  EXPECT_EQ(c->manifest, "releases/r7/{platform}/manifest.json");
  EXPECT_EQ(c->svn_revision, "41");
  EXPECT_EQ(c->sequence, 7u);
  EXPECT_EQ(c->security_epoch, 2u);
}

TEST(ChannelTest, BlankManifestGetsTheDefaultPath) {
  for (const char* blank : {"", "  "}) {
    base::Result<Channel> c = ParseChannel(Doc(blank));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->manifest, "releases/r7/{platform}/manifest.json");
  }
}

TEST(ChannelTest, ManifestMustBeARelativeRepositoryPath) {
  // The last path passes through two levels of escaping: four backslashes in the source are two in
  // the JSON and one in the decoded path.
  for (const char* bad : {"./releases/x.json", "releases//x.json", "/releases/x.json",
                          "../x.json", "releases\\\\x.json"}) {
    base::Result<Channel> c = ParseChannel(Doc(bad));
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text(), "channel manifest must be a relative repository path") << bad;
  }
}

TEST(ChannelTest, RulesInOrder) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // Most rows break a later rule as well, which proves the order: the first has a wrong version, a
  // bad release_id and a zero sequence, yet reports the version. The second row leaves
  // schema_version out and is reported as version 0, the member's initial value.
  const std::vector<Case> cases = {
      {R"({"schema_version": 2, "release_id": ".bad", "sequence": 0})",
       "unsupported channel schema_version 2"},
      {R"({"release_id": "r7", "sequence": 1, "security_epoch": 1})",
       "unsupported channel schema_version 0"},
      {R"({"schema_version": 1, "release_id": ".r7", "sequence": 0})",
       "channel release_id is invalid"},
      {R"({"schema_version": 1, "release_id": "r7", "security_epoch": 0, "manifest": "/x"})",
       "channel sequence is required and must be non-zero"},
      {R"({"schema_version": 1, "release_id": "r7", "sequence": 3, "manifest": "/x"})",
       "channel security_epoch is required and must be non-zero"},
      {R"({"schema_version": 1, "release_id": "r7", "sequence": 3, "security_epoch": 1,
           "manifest": "/x"})",
       "channel manifest must be a relative repository path"},
  };
  for (const Case& c : cases) {
    base::Result<Channel> got = ParseChannel(c.doc);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().text(), c.error) << c.doc;
  }
}

// The same decoder reads manifests; its refusals are shown here once.
TEST(ChannelTest, StrictDecodingAndTrailingData) {
  const std::string doc = Doc("m.json");
  struct Case {
    std::string text;
    std::string error;
  };
  // Trailing text is read once as a record without members. An empty object fits and counts as a
  // second value, while a repeated document fails on its first member, schema_version. One byte
  // order mark is dropped, so the first byte of a second one, 0xEF, is reported as the character
  // U+00EF, which is C3 AF in UTF-8. The last two rows fail while decoding, before the channel
  // rules run.
  const std::vector<Case> cases = {
      {Doc("m.json", R"(, "signature": "x")"), "json: unknown field \"signature\""},
      {doc + " {}", "document contains trailing JSON value"},
      {doc + "\nnull\n", "document contains trailing JSON value"},
      {doc + " {} {\"x\": 1}", "document contains trailing JSON value"},
      {doc + doc,
       "document contains trailing data: json: unknown field \"schema_version\""},
      {doc + " garbage",
       "document contains trailing data: invalid character 'g' looking for beginning of value"},
      {doc + " []",
       "document contains trailing data: json: cannot unmarshal array into value of type object"},
      {doc + " {", "document contains trailing data: unexpected end of JSON input"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + doc,
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"schema_version": "1"})",
       "json: cannot unmarshal string into field schema_version of type int64"},
      {R"({"schema_version": 1, "sequence": -1})",
       "json: cannot unmarshal number -1 into field sequence of type uint64"},
  };
  for (const Case& c : cases) {
    base::Result<Channel> got = ParseChannel(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace torvex::serverinstall::manifest
