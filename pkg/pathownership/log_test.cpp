/*
 * Checks ParseLog on literal XML: a full log with a copy, an empty log, inputs it must refuse and
 * odd values it must let through. Together they mark where its checking stops, at well-formed XML,
 * the document element and integer syntax.
 */
#include "pkg/pathownership/log.hpp"

#include <gtest/gtest.h>

namespace torvex::pathownership {
namespace {

// The entries run from revision 2 down to 1, so the indexes below also show that document order is
// kept and nothing is sorted.
TEST(ParseLog, ReadsEntriesChangesAndCopies) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<log>
<logentry revision="2">
<author>5b6f0c1e-98c9-4f6e-8a2c-0d6f1f3d1a77</author>
<date>2026-01-01T00:00:00.000000Z</date>
<paths>
<path action="A" kind="file" copyfrom-path="/a" copyfrom-rev="1" prop-mods="false" text-mods="false">/b</path>
<path action="D" kind="file">/a</path>
</paths>
<msg>ignored</msg>
</logentry>
<logentry revision="1">
<paths><path action="A" kind="dir">/d &amp; e</path></paths>
</logentry>
</log>)";
  base::Result<std::vector<Revision>> got = ParseLog(xml);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const Revision& r2 = (*got)[0];
  EXPECT_EQ(r2.Number, 2);
  EXPECT_EQ(r2.Author, "5b6f0c1e-98c9-4f6e-8a2c-0d6f1f3d1a77");
  ASSERT_EQ(r2.Changes.size(), 2u);
  EXPECT_EQ(r2.Changes[0].Path, "/b");
  EXPECT_EQ(r2.Changes[0].Action, "A");
  EXPECT_EQ(r2.Changes[0].Kind, "file");
  EXPECT_EQ(r2.Changes[0].CopyFrom, "/a");
  EXPECT_EQ(r2.Changes[0].CopyRevision, 1);
  // A change without copy attributes keeps the defaults, an empty path and revision 0.
  EXPECT_EQ(r2.Changes[1].CopyFrom, "");
  EXPECT_EQ(r2.Changes[1].CopyRevision, 0);
  const Revision& r1 = (*got)[1];
  EXPECT_EQ(r1.Author, "");  // no author element
  ASSERT_EQ(r1.Changes.size(), 1u);
  // The "&amp;" in the source arrives decoded.
  EXPECT_EQ(r1.Changes[0].Path, "/d & e");
}

// No entries is a valid answer, unlike empty input, which is refused below.
TEST(ParseLog, EmptyLogHasNoRevisions) {
  base::Result<std::vector<Revision>> got = ParseLog("<log/>");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(ParseLog, Refusals) {
  // The integer cases cover each way parse_int fails: no digits at the start, nothing at all, text
  // left over, and twenty digits that exceed a 64-bit integer.
  const struct {
    const char* name;
    const char* xml;
  } cases[] = {
      {"not xml", "<log><logentry revision=\"1\">"},
      {"other document element", "<info/>"},
      {"empty input", ""},
      {"revision not a number", "<log><logentry revision=\"x1\"/></log>"},
      {"revision missing", "<log><logentry/></log>"},
      {"revision with trailing text", "<log><logentry revision=\"1 \"/></log>"},
      {"copy revision not a number",
       "<log><logentry revision=\"2\"><paths><path action=\"A\" copyfrom-path=\"/a\" "
       "copyfrom-rev=\"one\">/b</path></paths></logentry></log>"},
      {"revision out of range", "<log><logentry revision=\"99999999999999999999\"/></log>"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseLog(c.xml)) << c.name;
  }
}

// The path "rel" has no leading slash and no kind, and it is accepted as well.
TEST(ParseLog, ChecksNoMeaning) {
  // Unknown actions and negative numbers are the replay's to refuse.
  base::Result<std::vector<Revision>> got = ParseLog(
      "<log><logentry revision=\"-3\"><paths><path action=\"Q\">rel</path></paths>"
      "</logentry></log>");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Number, -3);
  EXPECT_EQ((*got)[0].Changes[0].Action, "Q");
}

}  // namespace
}  // namespace torvex::pathownership
