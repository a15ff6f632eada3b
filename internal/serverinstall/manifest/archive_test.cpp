/*
 * Tests the validation of archive declarations in a manifest and the digest behind them. Most
 * cases start from a complete bundle for a platform, change one thing, seal it again so that the
 * digest matches, and compare the exact error text. Sealing comes after the change because the
 * digest covers the manifest's values; skipping it is how the digest mismatch itself is provoked.
 * The last two tests pin what the digest depends on, down to the bytes that are hashed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/hash.hpp"
#include "internal/serverinstall/manifest/archive_testing.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"

namespace torvex::serverinstall::manifest {
namespace {

using testing::Bundle;
using testing::Entry;
using testing::Seal;

// Returns a pointer for editing in place, valid until the file list changes. Callers dereference
// it unchecked, so the target must be in the bundle.
File* Find(Manifest& m, std::string_view target) {
  for (File& f : m.files) {
    if (f.target == target) return &f;
  }
  return nullptr;
}

// Uses the indented form on purpose: the digest is taken over the compact form, so a parsed copy
// must not depend on layout.
std::string Encode(const Manifest& m) { return base::json::EncodeIndented(m).value_or(""); }

TEST(ArchiveTest, CompleteBundlesPassOnBothPlatforms) {
  for (const std::string platform : {"linux-amd64", "openbsd-amd64"}) {
    Manifest m = Bundle(platform);
    Seal(m);
    // An error converts to true, so false here means that validation passed.
    EXPECT_FALSE(m.ValidateArchiveFormats()) << platform;
    // The round trip shows that the sealed bundle is also accepted when read as a published
    // document.
    base::Result<Manifest> parsed = Parse(Encode(m));
    EXPECT_TRUE(parsed) << platform << ": " << parsed.error().text();
  }
}

// Validation returns at once without a declaration, whatever else the manifest holds.
TEST(ArchiveTest, WithoutDeclarationNothingIsRequired) {
  Manifest m;
  EXPECT_FALSE(m.ValidateArchiveFormats());
  m.platform = "solaris";
  // With a declaration, both this platform and the writable mode 0777 would be refused.
  m.files = {Entry("{sbin_dir}/torvex-admin", "binary", "0777")};
  EXPECT_FALSE(m.ValidateArchiveFormats());
}

// Only required targets are looked up, so an additional file is accepted as long as its target is
// canonical and unique.
TEST(ArchiveTest, RecoveryAuthorizeIsNotRequiredButMayStay) {
  Manifest m = Bundle("linux-amd64");
  m.files.push_back(Entry("{libexec_dir}/torvex/torvex-recovery-authorize", "binary", "0555"));
  // The added file changes the digest, so the bundle is sealed after it.
  Seal(m);
  EXPECT_FALSE(m.ValidateArchiveFormats());
}

// Each row breaks one rule and expects the message of the first check that notices it.
TEST(ArchiveTest, DeclarationRulesInOrder) {
  struct Case {
    std::string platform;
    std::function<void(Manifest&)> change;  // applied after sealing
    std::string error;
    // Rows about the formats or the digest switch this off; the others need a matching digest to
    // get past that check and reach the rule they test.
    bool reseal = true;                     // seal again after the change
  };
  const std::string linux = "linux-amd64";
  const std::string openbsd = "openbsd-amd64";
  const std::string lacks_exec = "archive bundle lacks an immutable executable component ";
  const std::string lacks_start = "archive bundle lacks a protected startup component ";
  // Rows that use an index depend on the order of files in the bundle: 0 is torvex-admin, 1
  // torvex-operation, 2 torvex-install, 3 torvex-rotate and 4 torvex-onboard. The mode rows cover
  // an owner write bit, text that is not octal, a value above 07777 and a missing execute bit.
  const std::vector<Case> cases = {
      {linux, [](Manifest& m) { m.archive_formats->runtime = "torvex.archive-protection/v2"; },
       "archive bundle declares unsupported protection formats", false},
      {linux, [](Manifest& m) { m.files[0].sha256 = std::string(64, 'd'); },
       "archive bundle declaration does not match the complete manifest", false},
      {linux,
       [](Manifest& m) {
         // The same digest in capitals must fail, as the comparison is on exact text.
         for (char& c : m.archive_formats->payload_sha256) c = static_cast<char>(std::toupper(c));
       },
       "archive bundle declaration does not match the complete manifest", false},
      {"linux-arm64", [](Manifest&) {}, "archive bundle platform is not supported"},
      {linux, [](Manifest& m) { m.files[3].target = "{sbin_dir}//torvex-rotate"; },
       "archive bundle has a noncanonical target \"{sbin_dir}//torvex-rotate\""},
      {linux, [](Manifest& m) { m.files[3].target = " {sbin_dir}/torvex-rotate"; },
       "archive bundle has a noncanonical target \" {sbin_dir}/torvex-rotate\""},
      {linux, [](Manifest& m) { m.files[3].target = "{bin_dir}/torvex-rotate"; },
       "archive bundle has a noncanonical target \"{bin_dir}/torvex-rotate\""},
      {linux, [](Manifest& m) { m.files.push_back(m.files[2]); },
       "archive bundle duplicates target \"{sbin_dir}/torvex-install\""},
      {linux, [](Manifest& m) { m.orphans.push_back({" {sbin_dir}/./torvex-admin", ""}); },
       "archive bundle also removes target \"{sbin_dir}/torvex-admin\""},
      {linux, [](Manifest& m) { m.files[0].mode = "0755"; }, lacks_exec + "{sbin_dir}/torvex-admin"},
      {linux, [](Manifest& m) { m.files[1].mode = ""; }, lacks_exec + "{sbin_dir}/torvex-operation"},
      {linux, [](Manifest& m) { m.files[1].mode = "0555x"; },
       lacks_exec + "{sbin_dir}/torvex-operation"},
      {linux, [](Manifest& m) { m.files[1].mode = "17777"; },
       lacks_exec + "{sbin_dir}/torvex-operation"},
      {linux, [](Manifest& m) { m.files[2].mode = "0455"; }, lacks_exec + "{sbin_dir}/torvex-install"},
      {linux, [](Manifest& m) { m.files[4].kind = "file"; },
       lacks_exec + "{libexec_dir}/torvex/torvex-onboard"},
      {linux, [](Manifest& m) { Find(m, "{libexec_dir}/torvex/torvex-ssh-auth")->mode = "0577"; },
       lacks_exec + "{libexec_dir}/torvex/torvex-ssh-auth"},
      {linux,
       [](Manifest& m) {
         // 0664 lets the group write, which a startup component must not allow even on Linux.
         Find(m, "{libexec_dir}/torvex/pam_torvex_tunnel.so")->mode = "0664";
       },
       lacks_start + "{libexec_dir}/torvex/pam_torvex_tunnel.so"},
      {linux,
       [](Manifest& m) { Find(m, "{libexec_dir}/torvex/pam_torvex_tunnel.so")->owner = "bin"; },
       lacks_start + "{libexec_dir}/torvex/pam_torvex_tunnel.so"},
      {linux,
       [](Manifest& m) { Find(m, "{libexec_dir}/torvex/pam_torvex_tunnel.so")->mode = "0244"; },
       lacks_start + "{libexec_dir}/torvex/pam_torvex_tunnel.so"},
      {openbsd, [](Manifest& m) { Find(m, "/etc/rc.d/torvex_links")->mode = "0644"; },
       lacks_start + "/etc/rc.d/torvex_links"},
      {openbsd, [](Manifest& m) { Find(m, "/etc/rc.d/torvex_public_authority")->mode = "0755"; },
       lacks_start + "/etc/rc.d/torvex_public_authority"},
      {openbsd,
       [](Manifest& m) { Find(m, "/etc/rc.d/torvex_public_authority")->kind = "binary"; },
       lacks_start + "/etc/rc.d/torvex_public_authority"},
      {openbsd, [](Manifest& m) { Find(m, "/usr/libexec/auth/login_-torvex")->mode = "0755"; },
       lacks_exec + "/usr/libexec/auth/login_-torvex"},
  };
  for (const Case& c : cases) {
    // Every row gets a new bundle, so changes do not carry over.
    Manifest m = Bundle(c.platform);
    Seal(m);
    c.change(m);
    if (c.reseal) Seal(m);
    // Comparing the full text also proves that no earlier rule fired first.
    EXPECT_EQ(m.ValidateArchiveFormats().text(), c.error);
  }
}

// Removes one file at a time and expects the error to name it. This also keeps the bundle minimal:
// an optional file in it would make its round fail, since removing it causes no error.
TEST(ArchiveTest, EachRequiredComponentMissing) {
  for (const std::string platform : {"linux-amd64", "openbsd-amd64"}) {
    const Manifest complete = Bundle(platform);
    for (std::size_t i = 0; i < complete.files.size(); ++i) {
      Manifest m = complete;
      const std::string target = m.files[i].target;
      m.files.erase(m.files.begin() + static_cast<std::ptrdiff_t>(i));
      // Without this the digest check would report the removal before the component check could.
      Seal(m);
      // Read from the complete list, because erasing has shifted the entries of the copy. The kind
      // decides which of the two messages is due.
      const bool executable = complete.files[i].kind == "binary";
      EXPECT_EQ(m.ValidateArchiveFormats().text(),
                std::string(executable ? "archive bundle lacks an immutable executable component "
                                       : "archive bundle lacks a protected startup component ") +
                    target);
    }
  }
}

// The digest is computed from the parsed record and not from the document's bytes, so differently
// written documents with equal values must agree.
TEST(ArchiveTest, DigestFollowsValuesNotSpelling) {
  Manifest m = Bundle("linux-amd64");
  Seal(m);
  const std::string compact = base::json::EncodeCompact(m).value_or("");
  const std::string indented = Encode(m);
  // The same document, members of the top record in another order and
  // indented differently.
  const std::string reordered =
      "{\n\"files\":" + base::json::EncodeIndented(m.files).value_or("") +
      ",\"archive_formats\":" + base::json::EncodeCompact(*m.archive_formats).value_or("") +
      R"(,  "security_epoch" : 3, "sequence": 9, "platform": "linux-amd64",
         "release_id": "r9", "schema_version": 2})";
  // The third text repeats the bundle's release, sequence and epoch by hand, so a change of those
  // values in the bundle must be made there as well.
  for (const std::string& text : {compact, indented, reordered}) {
    base::Result<Manifest> parsed = Parse(text);
    // Stops here on a parse failure, since the next line reads the parsed value.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->ArchivePayloadSHA256().value_or(""), m.archive_formats->payload_sha256);
  }
  // The declaration itself and BasePath are outside the digest.
  Manifest other = m;
  // This value would fail validation, but the digest is computed with the declaration removed and
  // stays the same.
  other.archive_formats->release_audit = "x";
  other.BasePath = "releases/r9/linux-amd64";
  EXPECT_EQ(other.ArchivePayloadSHA256().value_or(""), m.archive_formats->payload_sha256);
  // Any value is inside it.
  for (const std::function<void(Manifest&)>& change : std::vector<std::function<void(Manifest&)>>{
           [](Manifest& x) { x.sequence = 10; },
           [](Manifest& x) { x.files[5].group = "wheel "; },
           [](Manifest& x) { x.svn_revision = "12"; },
           [](Manifest& x) { std::swap(x.files[0], x.files[1]); }}) {
    // Each change starts from the sealed manifest. The trailing blank in "wheel " and the swapped
    // files show that texts are digested untrimmed and that the order of the list counts.
    Manifest changed = m;
    change(changed);
    EXPECT_NE(changed.ArchivePayloadSHA256().value_or(""), m.archive_formats->payload_sha256);
  }
}

// The encoding the release tooling reproduces, pinned byte for byte.
TEST(ArchiveTest, PayloadEncodingFixture) {
  // The input differs from the expected payload in spelling: mode stands last in its file entry,
  // the slash and the 0x7F character are written as escapes, and the group contains the invalid
  // byte 0xFF.
  const std::string doc =
      "{\"schema_version\":2,\"release_id\":\"r1\",\"platform\":\"linux-amd64\","
      "\"created_at\":\"a<b>&c \xE2\x80\xA8 \xE2\x80\xA9\",\"sequence\":1,\"security_epoch\":1,"
      "\"files\":[{\"source\":\"s\",\"target\":\"/t\",\"owner\":\"o\\u0001\\u001f\\t\\n\","
      "\"group\":\"g\xFF\xC3\xA9\\\"\\\\\",\"sha256\":\"" + std::string(64, 'A') + "\","
      "\"mode\":\"\\b\\f\\r\\u007f\\/\"}],"
      "\"configs\":[{\"name\":\"n\",\"path\":\"p\",\"required_keys\":[\"k\"],"
      "\"default_changed\":[{\"key\":\"d\",\"new\":\"\"}]}],"
      "\"orphans\":[{\"target\":\"/o\",\"reason\":\"\"}]}";
  // What gets hashed: members in the record's own order, "<", ">", "&" and the separators U+2028
  // and U+2029 escaped, 0x7F and the slash written plainly. The byte 0xFF has become EF BF BD,
  // while the valid pair C3 A9 is kept.
  const std::string payload =
      "{\"schema_version\":2,\"release_id\":\"r1\",\"platform\":\"linux-amd64\","
      "\"created_at\":\"a\\u003cb\\u003e\\u0026c \\u2028 \\u2029\",\"sequence\":1,"
      "\"security_epoch\":1,\"files\":[{\"source\":\"s\",\"target\":\"/t\","
      "\"mode\":\"\\b\\f\\r\x7f/\",\"owner\":\"o\\u0001\\u001f\\t\\n\","
      "\"group\":\"g\xEF\xBF\xBD\xC3\xA9\\\"\\\\\",\"sha256\":\"" + std::string(64, 'A') + "\"}],"
      "\"configs\":[{\"name\":\"n\",\"path\":\"p\",\"required_keys\":[\"k\"],"
      "\"default_changed\":[{\"key\":\"d\"}]}],\"orphans\":[{\"target\":\"/o\"}]}";
  base::Result<Manifest> m = Parse(doc);
  ASSERT_TRUE(m) << m.error().text();
  // Hashing the literal makes any change of the encoder's output show up as a different digest.
  EXPECT_EQ(m->ArchivePayloadSHA256().value_or(""), base::Sha256Hex(payload));

  // A record built in memory with the invalid byte digests the same.
  Manifest built = *m;
  // Parsing has already replaced the invalid byte, so it is put back here to make the digest's own
  // replacement do the work.
  built.files[0].group = "g\xFF\xC3\xA9\"\\";
  EXPECT_EQ(built.ArchivePayloadSHA256().value_or(""), base::Sha256Hex(payload));
}

}  // namespace
}  // namespace torvex::serverinstall::manifest
