/*
 * Checks each reply reader against literal tool output, with no process run. The number and
 * receipt tests are tables with a reserved value for refusal; the XML tests pair a well-formed
 * document with broken ones. Error texts are compared in full or by prefix, so rewording a message
 * in the readers fails here too. ASSERT guards come before a result is dereferenced wherever a
 * refusal is a likely outcome.
 */
#include "internal/mobileworker/svn_replies.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace torvex::mobileworker {
namespace {

// Refusal needs -2 because -1 is a number that parseYoungest accepts.
struct NumberCase {
  const char* out;
  std::int64_t want;  // -2: refused
};

TEST(SvnReplies, YoungestAndFileSize) {
  // Surrounding blanks are trimmed, but a blank inside ("1 2") or a trailing letter refuses the
  // text. The last value has twenty digits, more than int64 can hold.
  const NumberCase youngest[] = {
      {"42\n", 42}, {"  7 \t\n", 7}, {"0", 0},    {"-1", -1},
      {"", -2},     {"12a", -2},     {"1 2", -2}, {"99999999999999999999", -2}};
  for (const NumberCase& c : youngest) {
    base::Result<std::int64_t> got = parseYoungest(c.out);
    if (c.want == -2) {
      ASSERT_FALSE(got.has_value()) << c.out;
      // The message quotes the trimmed text, not the raw output.
      EXPECT_EQ(got.error().text(), "svnlook youngest: unexpected output \"" +
                                        std::string(base::TrimSpace(c.out)) + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << c.out;
      EXPECT_EQ(*got, c.want);
    }
  }
  // 2147483648 is one more than the largest 32-bit signed value, so a narrower size type would
  // fail here. The -1 that passes above as a revision is refused as a size.
  const NumberCase sizes[] = {{"0\n", 0}, {"2147483648\n", 2147483648}, {"-1\n", -2}, {"x", -2}};
  for (const NumberCase& c : sizes) {
    base::Result<std::int64_t> got = parseFileSize(c.out);
    EXPECT_EQ(got.has_value(), c.want != -2) << c.out;
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(parseFileSize("-1\n").error().text(), "svnlook filesize: unexpected output \"-1\"");
  EXPECT_EQ(*firstRevisionNumber("r 12 of 13\n"), 12);
  // Unlike the two readers above, this one quotes its input untrimmed, so the newline shows up
  // escaped.
  EXPECT_EQ(firstRevisionNumber("none\n").error().text(),
            "svnlook youngest: unexpected output \"none\\n\"");
}

TEST(SvnReplies, CommitReceipt) {
  struct Case {
    const char* out;
    std::int64_t want;  // 0: missing
  };
  // The receipt must start its line and end its digits with a dot, so the leading blank and the
  // missing dot both count as missing. In the "x." case the malformed line is passed over and the
  // next one gives 9.
  const Case cases[] = {
      {"Adding  f\nTransmitting file data .done\nCommitting transaction...\n"
       "Committed revision 17.\n",
       17},
      {"Committed revision 3.", 3},
      {"Committed revision 3\n", 0},
      {" Committed revision 3.\n", 0},
      {"Committed revision .\n", 0},
      {"Committed revision x.\nCommitted revision 9.\n", 9},
      {"", 0},
  };
  for (const Case& c : cases) {
    base::Result<std::int64_t> got = parseCommitReceipt(c.out);
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value()) << c.out;
      // Identity is checked as well as text, since is() is how a caller tells this failure from
      // others.
      EXPECT_TRUE(got.error().is(errCommitReceiptMissing));
      EXPECT_EQ(got.error().text(), "svn commit receipt missing; operation requires recovery");
    } else {
      ASSERT_TRUE(got.has_value()) << c.out;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SvnReplies, InfoKind) {
  EXPECT_EQ(*parseInfoKind(R"(<?xml version="1.0"?><info><entry kind="dir" path="a"/></info>)"),
            "directory");
  // Anything but the exact lower-case "dir" counts as a file, even a symlink or an empty kind.
  for (const char* kind : {"file", "symlink", "Dir", ""}) {
    const std::string xml = std::string("<info><entry kind=\"") + kind + "\"/></info>";
    EXPECT_EQ(*parseInfoKind(xml), "file") << kind;
  }
  EXPECT_EQ(*parseInfoKind("<info/>"), "file");
  // An empty text, an unclosed element and plain words each have to fail in loading, before a kind
  // is chosen.
  for (const char* bad : {"", "<info><entry>", "not xml"}) {
    base::Result<std::string> got = parseInfoKind(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().text().starts_with("parse svn info xml: ")) << got.error().text();
  }
}

TEST(SvnReplies, ListEntries) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<lists><list path="file:///r/d">
<entry kind="file"><name>a b</name><size>12</size><commit revision="4"><author>t</author></commit></entry>
<entry kind="dir"><name>sub</name><commit revision="2"/></entry>
<entry kind="dir"><name>.</name><commit revision="2"/></entry>
<entry kind="file"><name></name><commit revision="2"/></entry>
</list></lists>)";
  base::Result<std::vector<mobile::v1::ManifestEntry>> got = parseListEntries(xml, "d");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Four entries go in; the one named "." and the one with an empty name are dropped.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (mobile::v1::ManifestEntry{"d/a b", "file", 12, 4, std::nullopt}));
  // The directory has no size element, so its size stays 0.
  EXPECT_EQ((*got)[1], (mobile::v1::ManifestEntry{"d/sub", "directory", 0, 2, std::nullopt}));
  EXPECT_EQ((*parseListEntries(xml, ""))[0].path, "a b");

  // One document for each way to fail: a revision that is no number, a size of a lone minus, and
  // XML that never closes.
  for (const char* bad :
       {"<lists><list><entry kind=\"file\"><name>x</name><commit revision=\"z\"/></entry></list>"
        "</lists>",
        "<lists><list><entry><name>x</name><size>-</size><commit revision=\"1\"/></entry></list>"
        "</lists>",
        "<lists><list>"}) {
    base::Result<std::vector<mobile::v1::ManifestEntry>> refused = parseListEntries(bad, "");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("parse svn list xml: "));
  }
}

TEST(SvnReplies, LogEntriesAndRequestSearch) {
  // Revision 5 has no request id, 6 carries req-b, and 7 and 8 both carry req-a. In 7 the id is
  // the second property, so the search has to step past "other".
  const char* xml = R"(<?xml version="1.0"?><log>
<logentry revision="5"><msg>first</msg></logentry>
<logentry revision="6"><revprops><property name="torvex:request-id">req-b</property></revprops></logentry>
<logentry revision="7"><revprops><property name="other">req-a</property>
<property name="torvex:request-id">req-a</property></revprops></logentry>
<logentry revision="8"><revprops><property name="torvex:request-id">req-a</property></revprops></logentry>
</log>)";
  base::Result<std::vector<svnLogEntry>> entries = parseLogEntries(xml);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0], (svnLogEntry{5, "first"}));
  // Revision 8 has no msg element, which reads as an empty message and not as an error.
  EXPECT_EQ((*entries)[3].Message, "");

  // 7 and 8 both match; the first in document order wins.
  EXPECT_EQ(*findRequestInLog(xml, "req-a"), 7);
  EXPECT_EQ(*findRequestInLog(xml, "req-b"), 6);
  // The id is compared whole, so a mere prefix finds nothing.
  EXPECT_EQ(*findRequestInLog(xml, "req"), 0);
  EXPECT_EQ(*findRequestInLog("<log/>", "req-a"), 0);
  EXPECT_TRUE(parseLogEntries("<log><logentry revision=\"\"/></log>")
                  .error()
                  .text()
                  .starts_with("parse svn log xml: "));
  EXPECT_FALSE(findRequestInLog("<log>", "req-a").has_value());
  // A match is no answer when a later entry makes the log malformed.
  EXPECT_FALSE(findRequestInLog(R"(<log><logentry revision="8"><revprops>
<property name="torvex:request-id">req-a</property></revprops></logentry><logentry/></log>)",
                                "req-a")
                   .has_value());
}

}  // namespace
}  // namespace torvex::mobileworker
