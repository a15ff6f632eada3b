/*
 * Exercises Parse through its real input: a test changes a valid Manifest in memory, encodes it to
 * JSON with Encode and parses the text back. This way the rules meet decoded values, and the
 * encoder and decoder are checked against each other on the same member lists. Valid supplies the
 * starting point with two files and one orphan, so the indexes in the expected messages count from
 * there. SourcePath is tested directly, without JSON.
 */
#include "internal/serverinstall/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvex::serverinstall::manifest {
namespace {

const std::string kDigest(64, 'a');

// Leaves mode empty, so the encoder omits it.
File Payload(std::string source, std::string target) {
  File f;
  f.source = std::move(source);
  f.target = std::move(target);
  f.kind = "binary";
  f.owner = "root";
  f.group = "wheel";
  f.sha256 = kDigest;
  return f;
}

Manifest Valid() {
  Manifest m;
  m.schema_version = 2;
  m.release_id = "r7";
  m.platform = "linux-amd64";
  m.sequence = 7;
  m.security_epoch = 2;
  // The two targets cover both accepted forms, a directory variable and an absolute path.
  m.files = {Payload("bin/torvex-admin", "{sbin_dir}/torvex-admin"),
             Payload("bin/torvex-worker", "/usr/local/libexec/torvex/torvex-worker")};
  m.orphans = {{"{sbin_dir}/torvex-old", "replaced"}};
  return m;
}

std::string Encode(const Manifest& m) {
  base::Result<std::string> text = base::json::EncodeIndented(m);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. After a failure the caller gets empty text.
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

TEST(ManifestTest, ParsesAndKeepsValuesAsWritten) {
  Manifest m = Valid();
  // White space and upper-case digits satisfy the rules, and the assertions below show that Parse
  // hands them back unchanged.
  m.files[0].target = "  {sbin_dir}/torvex-admin ";
  m.files[0].sha256 = " " + std::string(64, 'F') + " ";
  m.configs = {{"server", "/etc/torvex/server.json", "", {"schema"}, {}, {}, {"old"},
                {{"timeout", "30s", "60s"}}}};
  base::Result<Manifest> got = Parse(Encode(m));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->files[0].target, "  {sbin_dir}/torvex-admin ");
  EXPECT_EQ(got->files[0].sha256, m.files[0].sha256);
  ASSERT_EQ(got->configs.size(), 1u);
  EXPECT_EQ(got->configs[0].default_changed[0].new_, "60s");
  EXPECT_EQ(got->orphans[0].reason, "replaced");
  // Comparing the encoded texts covers the encoded members that have no assertion of their own.
  EXPECT_EQ(Encode(*got), Encode(m));
}

TEST(ManifestTest, OptionalMembersAreLeftOutWhenEmpty) {
  Manifest m = Valid();
  m.orphans.clear();
  m.files = {Payload("a", "/a")};
  m.files[0].kind.clear();
  base::Result<std::string> text = base::json::EncodeCompact(m);
  ASSERT_TRUE(text);
  // The exact text also fixes the member order, which follows json_members. ArchivePayloadSHA256
  // is taken over the compact encoding, so reordering members there would change digests as well
  // as this string.
  EXPECT_EQ(*text,
            R"({"schema_version":2,"release_id":"r7","platform":"linux-amd64","sequence":7,)"
            R"("security_epoch":2,"files":[{"source":"a","target":"/a","owner":"root",)"
            R"("group":"wheel","sha256":")" + kDigest + R"("}]})");
}

// Each rule with the message it gives; where a row breaks two rules the
// earlier one must be reported.
TEST(ManifestTest, RulesInOrder) {
  struct Case {
    std::function<void(Manifest&)> change;
    std::string error;
  };
  // Row by row the change moves one rule further down the parser. File and orphan indexes start at
  // 0, so the orphan pushed after the one from Valid is number 1. Targets are quoted in their
  // trimmed form: " {bin_dir}/x " appears as "{bin_dir}/x", and a target padded with a space and a
  // newline still duplicates file 0. The last row shows that a declaration with empty members
  // counts as present and is checked, where an absent one would pass.
  const std::vector<Case> cases = {
      {[](Manifest& m) { m.schema_version = 1; m.release_id = ""; },
       "unsupported manifest schema_version 1"},
      {[](Manifest& m) { m.release_id = "r/7"; m.platform = ""; }, "manifest release_id is invalid"},
      {[](Manifest& m) { m.platform = std::string(129, 'p'); m.sequence = 0; },
       "manifest platform is invalid"},
      {[](Manifest& m) { m.sequence = 0; m.security_epoch = 0; },
       "manifest sequence is required and must be non-zero"},
      {[](Manifest& m) { m.security_epoch = 0; m.files.clear(); },
       "manifest security_epoch is required and must be non-zero"},
      {[](Manifest& m) { m.files.clear(); }, "manifest files are required"},
      {[](Manifest& m) { m.files[1].source = " "; m.files[1].target = ""; },
       "manifest file 1 source is required"},
      {[](Manifest& m) { m.files[1].target = "\t"; m.files[1].source = "/abs"; },
       "manifest file 1 target is required"},
      {[](Manifest& m) { m.files[0].source = "bin/../x"; m.files[0].target = "x"; },
       "manifest file 0 source must be a relative repository path"},
      {[](Manifest& m) { m.files[0].target = " {bin_dir}/x "; m.files[0].owner = ""; },
       "manifest file 0 target \"{bin_dir}/x\" is neither absolute nor under a known directory "
       "variable"},
      {[](Manifest& m) { m.files[1].target = " {sbin_dir}/torvex-admin\n"; m.files[1].owner = ""; },
       "manifest file 1 duplicates target \"{sbin_dir}/torvex-admin\""},
      {[](Manifest& m) { m.files[0].owner = " "; m.files[0].group = ""; },
       "manifest file 0 owner is required"},
      {[](Manifest& m) { m.files[0].group = ""; m.files[0].sha256 = ""; },
       "manifest file 0 group is required"},
      {[](Manifest& m) { m.files[1].sha256 = kDigest.substr(1) + "g"; },
       "manifest file 1 sha256 must be 64 hexadecimal characters"},
      {[](Manifest& m) { m.orphans.push_back({" ", ""}); }, "manifest orphan 1 target is required"},
      {[](Manifest& m) { m.orphans[0].target = "/usr/../etc/passwd"; },
       "manifest orphan 0 target \"/usr/../etc/passwd\" is neither absolute nor under a known "
       "directory variable"},
      {[](Manifest& m) { m.orphans[0].target = "etc/passwd"; },
       "manifest orphan 0 target \"etc/passwd\" is neither absolute nor under a known directory "
       "variable"},
      {[](Manifest& m) { m.archive_formats = ArchiveFormats{}; },
       "archive bundle declares unsupported protection formats"},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each row keeps one change from leaking into the next.
    Manifest m = Valid();
    c.change(m);
    base::Result<Manifest> got = Parse(Encode(m));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ManifestTest, DuplicateTargetsAfterTrimming) {
  Manifest m = Valid();
  // The sources differ, so the clash comes from the targets alone.
  m.files = {Payload("a", "/a/b"), Payload("b", "  /a/b  ")};
  EXPECT_EQ(Parse(Encode(m)).error().text(), "manifest file 1 duplicates target \"/a/b\"");
}

TEST(ManifestTest, DecoderRefusals) {
  const std::string doc = Encode(Valid());
  std::string with_member = doc;
  // Position 1 is just after the opening brace, so the new member comes first and needs its
  // trailing comma.
  with_member.insert(1, R"("signature": "RWQ...",)");
  EXPECT_EQ(Parse(with_member).error().text(), "json: unknown field \"signature\"");
  EXPECT_EQ(Parse(doc + "\n{}\n").error().text(), "document contains trailing JSON value");
  EXPECT_EQ(Parse(doc + doc).error().text(),
            "document contains trailing data: json: unknown field \"schema_version\"");
  // A dash can begin a JSON number, so the decoder complains about a numeric literal here and not
  // about the beginning of a value.
  EXPECT_EQ(Parse(doc + "\n-- signed\n").error().text(),
            "document contains trailing data: invalid character '-' in numeric literal");
  EXPECT_TRUE(Parse("\xEF\xBB\xBF" + doc + "\r\n"));
}

TEST(ManifestTest, SourcePath) {
  Manifest m;
  // BasePath is still empty at this point, so the result is the trimmed source without its leading
  // slash.
  EXPECT_EQ(m.SourcePath(" /bin/x "), "bin/x");
  m.BasePath = "releases/r7/linux-amd64";
  EXPECT_EQ(m.SourcePath("bin/torvex-admin"), "releases/r7/linux-amd64/bin/torvex-admin");
  // The join also folds the inner double slash, giving "bin/x" below the base.
  EXPECT_EQ(m.SourcePath("//bin//x"), "releases/r7/linux-amd64/bin/x");
  EXPECT_EQ(m.SourcePath(" / "), "");
  // A BasePath of nothing but spaces counts as unset, and no separator is added.
  m.BasePath = "  ";
  EXPECT_EQ(m.SourcePath("bin/x"), "bin/x");
}

}  // namespace
}  // namespace torvex::serverinstall::manifest
