/*
 * Pins the control-plane validators to the exact text of the error they return, so both the
 * wording and the order of their rules are under test. Single values such as UUIDs, mailbox
 * addresses, paths, lock ids and one-time codes are passed in directly, with inputs on either side
 * of each limit. Manifests and declarations start from a builder that returns an accepted object;
 * a table row then edits it, and the first error reported must match. Key and password samples are
 * made at run time, so the accepting cases see real encodings.
 */
#include "pkg/control/v1/values.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/sshkey/testing.hpp"

namespace torvex::control::v1 {
namespace {

// Written in lower case with hyphens because ValidShare uses kUuid as its repo_id, where the
// upper-case and braced spellings of the same UUID are refused.
constexpr char kUuid[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr char kUuid2[] = "0e8b4c6a-2f41-4a7e-9d2b-5c1f0a3e7b90";
constexpr char kUuid3[] = "a1b2c3d4-e5f6-4a1b-8c2d-3e4f5a6b7c8d";

// The error text, or "" for success.
std::string TextOf(const base::Error& err) { return err ? err.text() : ""; }

// One input with the exact error expected for it. Rows carry no label, so the loops print the
// value itself when a check fails.
struct Case {
  std::string value;
  std::string want;  // "" for success
};

// The length of the text selects the form: 36 characters with hyphens, 38 in braces, 45 with a urn
// prefix, 32 bare hex digits. Other lengths are reported as such. The row with "urn:uuix:" is 9 +
// 36 = 45 characters long, so it passes the length step and fails on the prefix. The last row is
// still 36 long, but its first hyphen stands at index 9 instead of 8, so only the format check can
// catch it.
TEST(ValidateUuid, AcceptsTheFourFormsAndReportsReasons) {
  // Upper case throughout, which shows that hex digits are accepted in either case. Dropping the
  // first of its 36 characters gives the length 35 reported below.
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::vector<Case> cases = {
      {upper, ""},
      {"{" + upper + "}", ""},
      {"(" + upper + ")", ""},
      {"URN:UUID:" + upper, ""},
      {"urn:uuid:" + upper, ""},
      {"6F9619FF8B86D011B42D00C04FC964FF", ""},
      {upper.substr(1), "repo_id must be UUID: invalid UUID length: 35"},
      {"", "repo_id must be UUID: invalid UUID length: 0"},
      {"urn:uuix:" + upper, "repo_id must be UUID: invalid urn prefix: \"urn:uuix:\""},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FG", "repo_id must be UUID: invalid UUID format"},
      {"6F9619FF8-B86-D011-B42D-00C04FC964FF", "repo_id must be UUID: invalid UUID format"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextOf(validateUUID("repo_id", c.value)), c.want) << c.value;
}

// Ids reach file names: framing characters that are path separators or
// control bytes are refused although the braced form does not look at them.
TEST(ValidateUuid, RefusesUnsafeFramingCharacters) {
  const std::string body = kUuid;
  const std::string format = "operation_id must be UUID: invalid UUID format";
  // The NUL frame needs the count constructor, since a string literal would end at the NUL and
  // leave an empty frame. With one byte on each side the value is 38 long and so is read as the
  // braced form; each frame is tried at the front and at the back because both positions reach the
  // name.
  for (std::string frame : {std::string("/"), std::string("\\"), std::string(1, '\0'),
                            std::string("\n"), std::string("\x1f")}) {
    EXPECT_EQ(TextOf(validateUUID("operation_id", frame + body + "}")), format);
    EXPECT_EQ(TextOf(validateUUID("operation_id", "{" + body + frame)), format);
  }
  // A letter in front and a space behind still pass: the rule bars particular bytes and does not
  // insist on real braces. Tightening it to braces only would change what callers may send, and
  // this line would report that.
  EXPECT_EQ(TextOf(validateUUID("operation_id", "x" + body + " ")), "");
  EXPECT_TRUE(validateUUID("operation_id", "{" + body + "}").ok());
}

TEST(ValidatePlainEmail, TrimsAndRefusesNonPlainAddresses) {
  base::Result<std::string> ok = validatePlainEmail("  ala@example.org \t");
  // The result is the trimmed address, not the input, so callers should keep the returned string.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ala@example.org");
  // The suffix "@example.pl" has 11 bytes, so 243 + 11 = 254 is the longest accepted address. The
  // last entry of the refused list adds one more letter to reach 255.
  const std::string local(243, 'a');
  EXPECT_TRUE(validatePlainEmail(local + "@example.pl"));  // 254 bytes
  for (const std::string& bad :
       {std::string(""), std::string("   "), std::string("a@b@c"), std::string("@example.org"),
        std::string("ala@"), std::string("ala"), std::string("Ala <ala@example.org>"),
        std::string("a la@example.org"), std::string("a\tb@example.org"), local + "a@example.pl"}) {
    base::Result<std::string> got = validatePlainEmail(bad);
    // Ends the test at the first address wrongly accepted, so error() is read only from a failed
    // result.
    ASSERT_FALSE(got) << bad;
    // Every refusal has the same text, whether the address is empty, too long or has a display
    // name, so the message does not tell which rule was broken.
    EXPECT_EQ(got.error().text(), "must be a plain mailbox address");
  }
}

TEST(ValidatePublicSharePath, AcceptsCanonicalPathsOnly) {
  // Two texts separate the causes. Bad characters, outer blanks, a leading slash and a doubled
  // slash give this one; whole segments of one or two dots give the other, and so does a trailing
  // slash.
  const std::string not_canonical = "source_root is not a canonical repository-relative path";
  const std::string relative = "source_root contains a relative segment";
  // Dots count only when they make up a whole segment, so "docs/..x/.y" is accepted while
  // "docs/../a" is not. The row with the NUL passes its length of 5, since otherwise the string
  // would stop after "do" and be a valid path.
  const std::vector<Case> cases = {
      {"docs/a.txt", ""},         {"a", ""},
      {"docs/..x/.y", ""},        {"", not_canonical},
      {"/docs", not_canonical},   {"docs//a", not_canonical},
      {"docs\\a", not_canonical}, {"docs/a ", not_canonical},
      {" docs", not_canonical},   {std::string("do\0cs", 5), not_canonical},
      {"docs/", relative},        {"docs/./a", relative},
      {"docs/../a", relative},    {".", relative},
      {"..", relative},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(validatePublicSharePath("source_root", c.value)), c.want) << c.value;
  }
}

// The limits come on top of the share path rules: the last check gets the ordinary canonical-path
// error, with "lock release path" as the label in place of a field name.
TEST(ValidateLockReleasePath, AddsLengthAndLineBreakLimits) {
  const std::string limit = "lock release path is too long or contains a line break";
  EXPECT_EQ(TextOf(validateLockReleasePath("a/b.txt")), "");
  // The limit is inclusive: 4096 bytes pass and 4097 fail, with a path that breaks no other rule.
  EXPECT_EQ(TextOf(validateLockReleasePath(std::string(4096, 'a'))), "");
  EXPECT_EQ(TextOf(validateLockReleasePath(std::string(4097, 'a'))), limit);
  EXPECT_EQ(TextOf(validateLockReleasePath("a\nb")), limit);
  EXPECT_EQ(TextOf(validateLockReleasePath("a\rb")), limit);
  EXPECT_EQ(TextOf(validateLockReleasePath("/a")),
            "lock release path is not a canonical repository-relative path");
}

// The id must have 1 to 2048 bytes, no blank at the front, no line break at the end and no NUL.
// Nothing is trimmed here, unlike the mailbox and OTP checks, so the caller's exact bytes are what
// is judged.
TEST(ValidateObservedLockId, BoundsAndRefusesFramingBytes) {
  const std::string bad = "observed_lock_id is invalid";
  EXPECT_EQ(TextOf(validateObservedLockID("opaquelocktoken:1234")), "");
  EXPECT_EQ(TextOf(validateObservedLockID(std::string(2048, 'x'))), "");
  EXPECT_EQ(TextOf(validateObservedLockID(std::string(2049, 'x'))), bad);
  EXPECT_EQ(TextOf(validateObservedLockID("")), bad);
  EXPECT_EQ(TextOf(validateObservedLockID(" x")), bad);
  EXPECT_EQ(TextOf(validateObservedLockID("x\n")), bad);
  // The explicit length keeps the NUL and the b after it; without it the value would be plain "a".
  EXPECT_EQ(TextOf(validateObservedLockID(std::string("a\0b", 3))), bad);
}

// The Base32 alphabet is A to Z and 2 to 7, which is why the samples ending in 8 and 1 fail at a
// valid length of 12. Between 12 and 64 characters are allowed, counted after outer white space is
// removed.
TEST(ValidRealmRemovalOtp, UpperCaseBase32Only) {
  EXPECT_TRUE(validRealmRemovalOTP("ABCDEFGH2345"));
  EXPECT_TRUE(validRealmRemovalOTP("  ABCDEFGH2345\n"));
  EXPECT_TRUE(validRealmRemovalOTP(std::string(64, 'Z')));
  EXPECT_FALSE(validRealmRemovalOTP(std::string(65, 'Z')));
  EXPECT_FALSE(validRealmRemovalOTP("ABCDEFGH234"));  // 11
  EXPECT_FALSE(validRealmRemovalOTP("abcdefgh2345"));
  EXPECT_FALSE(validRealmRemovalOTP("ABCDEFGH2348"));
  EXPECT_FALSE(validRealmRemovalOTP("ABCDEFGH2341"));
  EXPECT_FALSE(validRealmRemovalOTP("ABCD-EFGH-2345"));
  // The last letter takes two bytes in UTF-8, giving 13 bytes in all, so the length is in range
  // and the refusal has to come from the non-ASCII bytes.
  EXPECT_FALSE(validRealmRemovalOTP("ABCDEFGH234Ż"));
}

// Makes three key pairs once for the suite and shares their public lines as static strings. Tests
// must only read them, because a change would carry over into later tests.
class RecoveryKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sshkey::testing::KeyDir();
    // The empty last argument asks for a key without a comment; the commented key below is of the
    // same type, so the comment is all that sets it apart for the validator.
    ed25519_ = Trim(sshkey::testing::ReadText(dir_->Generate("ed", "ed25519", "") + ".pub"));
    rsa_ = Trim(sshkey::testing::ReadText(dir_->Generate("rsa", "rsa", "") + ".pub"));
    commented_ =
        Trim(sshkey::testing::ReadText(dir_->Generate("edc", "ed25519", "me@host") + ".pub"));
  }
  static void TearDownTestSuite() {
    // The strings hold copies of the key text, so only the directory object has to be released.
    // The pointer is cleared so that it does not dangle after the suite.
    delete dir_;
    dir_ = nullptr;
  }
  // Cuts newlines and spaces from the end only. The line break of the file goes, and so does a
  // space left where an empty comment would stand.
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  static inline sshkey::testing::KeyDir* dir_ = nullptr;
  static inline std::string ed25519_, rsa_, commented_;
};

TEST_F(RecoveryKeyTest, AcceptsOneBareEd25519Key) {
  const std::string bad = "must be one comment-free Ed25519 public key";
  // "ssh-ed25519" has 11 characters and its separator sits at index 11, so the search starts at
  // the key data. Another space there would mean a comment, and the accepting checks below would
  // then fail for the wrong reason.
  ASSERT_EQ(ed25519_.find(' ', 12), std::string::npos) << "ssh-keygen left a comment: " << ed25519_;
  EXPECT_EQ(TextOf(validateRecoveryPublicKey(ed25519_)), "");
  EXPECT_EQ(TextOf(validateRecoveryPublicKey("  " + ed25519_ + "\n\n")), "");
  EXPECT_EQ(TextOf(validateRecoveryPublicKey(commented_)), bad);
  // A leading authorized_keys option is refused too: the value has to be the bare key, not a line
  // that could carry login rules.
  EXPECT_EQ(TextOf(validateRecoveryPublicKey("restrict " + ed25519_)), bad);
  EXPECT_EQ(TextOf(validateRecoveryPublicKey(rsa_)), bad);
  // Each half is valid by itself, so this fails on the count alone. Extra line breaks after one
  // key are accepted, as shown above.
  EXPECT_EQ(TextOf(validateRecoveryPublicKey(ed25519_ + "\n" + ed25519_)), bad);
  EXPECT_EQ(TextOf(validateRecoveryPublicKey("")), bad);
  // The right type name and well-formed Base64 are not enough, since these four characters decode
  // to three bytes, too few for a key.
  EXPECT_EQ(TextOf(validateRecoveryPublicKey("ssh-ed25519 AAAA")), bad);
}

// Baseline for the manifest table. Its values sit on several limits at once, so the unedited row
// also proves that those limits are inclusive.
RealmRecoveryManifest ValidManifest() {
  RealmRecoveryManifest m;
  m.schema = "torvex.realm-recovery-manifest/v1";
  m.operation_id = kUuid;
  m.realm_id = kUuid2;
  m.created_at = base::Time::FromUnix(1700000000);
  // Equal times are the tightest order that passes: created, then download, then grace, each no
  // earlier than the one before.
  m.download_until = m.created_at;
  m.admin_grace_until = m.created_at;
  // The digest is 64 hex digits and the size is 0, the smallest accepted; the table tries -1 below
  // it and 2 to the power of 50 as the upper end.
  m.archives = {{kUuid3, kUuid, std::string(64, 'a'), 0}};
  return m;
}

// Edits are plain function pointers, so the lambdas cannot capture anything and must build their
// values from the manifest they are given.
TEST(ValidateRealmRecoveryManifest, WalksItsRules) {
  using Edit = void (*)(RealmRecoveryManifest&);
  struct ManifestCase {
    const char* label;
    Edit edit;
    std::string want;
  };
  // A digest of the wrong length falls under the general archive error, while one of 64 characters
  // with a non-hex digit has a text of its own. The two digest rows keep those outcomes apart.
  const std::vector<ManifestCase> cases = {
      {"valid, equal times", [](RealmRecoveryManifest&) {}, ""},
      {"no archives", [](RealmRecoveryManifest& m) { m.archives.clear(); }, ""},
      {"largest archive", [](RealmRecoveryManifest& m) { m.archives[0].size = 1LL << 50; }, ""},
      {"upper-case digest",
       [](RealmRecoveryManifest& m) { m.archives[0].sha256 = std::string(64, 'F'); }, ""},
      {"schema", [](RealmRecoveryManifest& m) { m.schema = "torvex.realm-recovery-manifest/v2"; },
       "schema is invalid"},
      {"operation id", [](RealmRecoveryManifest& m) { m.operation_id = "x"; },
       "operation_id must be UUID: invalid UUID length: 1"},
      {"realm id", [](RealmRecoveryManifest& m) { m.realm_id = ""; },
       "realm_id must be UUID: invalid UUID length: 0"},
      {"zero created",
       [](RealmRecoveryManifest& m) {
         // All three times are reset together so that their order still holds; the zero creation
         // time is then the only thing left to refuse.
         m.created_at = base::Time();
         m.download_until = base::Time();
         m.admin_grace_until = base::Time();
       },
       "retention is invalid"},
      {"grace before download",
       [](RealmRecoveryManifest& m) {
         // Download ends 10 seconds after creation and grace after 9. Both are later than the
         // creation time, so only their order to each other is wrong.
         m.download_until = m.created_at.add(std::chrono::seconds(10));
         m.admin_grace_until = m.created_at.add(std::chrono::seconds(9));
       },
       "retention is invalid"},
      {"download before created",
       [](RealmRecoveryManifest& m) { m.download_until = base::Time::FromUnix(1699999999); },
       "retention is invalid"},
      {"archive id", [](RealmRecoveryManifest& m) { m.archives[0].archive_id = "nope"; },
       "archive is invalid"},
      {"archive repo", [](RealmRecoveryManifest& m) { m.archives[0].repo_id = "nope"; },
       "archive is invalid"},
      {"duplicate archive", [](RealmRecoveryManifest& m) { m.archives.push_back(m.archives[0]); },
       "archive is invalid"},
      {"size over", [](RealmRecoveryManifest& m) { m.archives[0].size = (1LL << 50) + 1; },
       "archive is invalid"},
      {"negative size", [](RealmRecoveryManifest& m) { m.archives[0].size = -1; },
       "archive is invalid"},
      {"short digest",
       [](RealmRecoveryManifest& m) { m.archives[0].sha256 = std::string(63, 'a'); },
       "archive is invalid"},
      {"non-hex digest",
       [](RealmRecoveryManifest& m) { m.archives[0].sha256 = std::string(63, 'a') + "g"; },
       "archive digest is invalid"},
  };
  for (const ManifestCase& c : cases) {
    // A fresh manifest for each row keeps an earlier edit from hiding or causing a later error.
    RealmRecoveryManifest m = ValidManifest();
    c.edit(m);
    EXPECT_EQ(TextOf(validateRealmRecoveryManifest(m)), c.want) << c.label;
  }
}

// Builds a real Argon2id verifier with 2 passes, 19456 KiB of memory, one lane and a 32-byte hash.
// The share validator has to accept these costs as bounded, so raising them here may turn the
// accepting row into a failure.
std::string Argon2idVerifier() {
  const std::string password = "correct horse";
  const std::string salt = "0123456789abcdef";
  // The costs and sizes must match those given to the hash call below, because the buffer is sized
  // from them.
  const std::size_t length = argon2_encodedlen(2, 19456, 1, salt.size(), 32, Argon2_id);
  std::string encoded(length, '\0');
  int rc = argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), salt.data(),
                                 salt.size(), 32, encoded.data(), encoded.size());
  // EXPECT is used because an ASSERT needs a function that returns void.
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  // The computed length includes the terminating NUL. Cutting there leaves only the verifier text,
  // without a NUL byte that would count as part of the string.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// Baseline for an open share: it has no recipients and no password. Adding a recipient makes it a
// closed share, which changes the rules for resending and for passwords.
PublicShareDeclaration ValidShare() {
  PublicShareDeclaration d;
  d.repo_id = kUuid;
  d.source_root = "docs";
  d.slug = "raport-2024";
  // The public id has 16 characters, where 15 and 65 are refused. The path must lie below
  // source_root at a slash: with "docs" as root, both "docs" itself and "docsx/a.txt" count as
  // outside.
  d.object_map = {{"abcdefghij012345", "docs/a.txt", "a.txt", 10}};
  return d;
}

TEST(ValidatePublicShareDeclaration, WalksItsRulesInOrder) {
  using Edit = void (*)(PublicShareDeclaration&);
  struct ShareCase {
    const char* label;
    Edit edit;
    std::string want;
  };
  // Static, because the edits cannot capture and may name only variables of static storage. It
  // also means the costly hash is computed once.
  static const std::string verifier = Argon2idVerifier();
  // A repo_id here must be canonical, which is stricter than validateUUID: the upper-case and
  // braced rows are valid UUIDs and still fail, with a different text from the malformed one.
  const std::vector<ShareCase> cases = {
      {"valid", [](PublicShareDeclaration&) {}, ""},
      {"root source",
       [](PublicShareDeclaration& d) {
         // validatePublicSharePath refuses a lone dot, so the declaration has to let it through as
         // a special root. Every canonical object path is then inside the share.
         d.source_root = ".";
         d.object_map[0].repo_path = "anywhere/a.txt";
       },
       ""},
      {"open share with password", [](PublicShareDeclaration& d) { d.password_hash = verifier; },
       ""},
      {"closed share managed",
       [](PublicShareDeclaration& d) {
         // Recipients close the share and management is on, the two conditions that resending
         // needs.
         d.manage_invitations = true;
         d.resend_invitations = true;
         d.invitation_message = "Zapraszam";
         d.recipients = {"a@example.org", "b@example.org"};
       },
       ""},
      {"unmanaged message", [](PublicShareDeclaration& d) { d.invitation_message = "hi"; },
       "invitation options require explicit management"},
      {"unmanaged resend", [](PublicShareDeclaration& d) { d.resend_invitations = true; },
       "invitation options require explicit management"},
      {"resend open share",
       [](PublicShareDeclaration& d) {
         // Management is switched on so that the earlier management rule passes and the missing
         // recipient list is what gets reported.
         d.manage_invitations = true;
         d.resend_invitations = true;
       },
       "resend requires a closed share"},
      {"message with control",
       [](PublicShareDeclaration& d) {
         // Without management the message would be refused before its content is looked at.
         d.manage_invitations = true;
         d.invitation_message = "a\x01";
       },
       "invitation message contains a control character"},
      {"repo id", [](PublicShareDeclaration& d) { d.repo_id = "x"; },
       "repo_id must be UUID: invalid UUID length: 1"},
      {"upper-case repo id",
       [](PublicShareDeclaration& d) { d.repo_id = "6F9619FF-8B86-D011-B42D-00C04FC964FF"; },
       "repo_id must be a canonical UUID"},
      {"braced repo id",
       [](PublicShareDeclaration& d) { d.repo_id = std::string("{") + kUuid + "}"; },
       "repo_id must be a canonical UUID"},
      {"slug not normalised", [](PublicShareDeclaration& d) { d.slug = "Raport"; },
       "slug must be normalized"},
      {"reserved slug", [](PublicShareDeclaration& d) { d.slug = "get"; },
       "slug must be normalized"},
      {"source root", [](PublicShareDeclaration& d) { d.source_root = "/docs"; },
       "source_root is not a canonical repository-relative path"},
      {"too many recipients",
       [](PublicShareDeclaration& d) {
         // Numbered addresses keep the 257 entries distinct, leaving the count as the only broken
         // rule.
         for (int i = 0; i < 257; ++i) d.recipients.push_back("u" + std::to_string(i) + "@x.pl");
       },
       "recipients exceeds 256 addresses"},
      {"closed share password",
       [](PublicShareDeclaration& d) {
         // The password "x" is no Argon2id verifier either, so the expected text proves that the
         // closed-share rule runs before the verifier rule.
         d.recipients = {"a@example.org"};
         d.password_hash = "x";
       },
       "closed share cannot carry a shared password"},
      {"password too long, before the verifier rule",
       [](PublicShareDeclaration& d) { d.password_hash = verifier + std::string(513, 'A'); },
       "password_hash is not a bounded Argon2id verifier"},
      {"password not argon2id",
       [](PublicShareDeclaration& d) { d.password_hash = "$2y$10$abcdefghijklmnopqrstuv"; },
       "password_hash is not a bounded Argon2id verifier"},
      {"bad recipient",
       [](PublicShareDeclaration& d) {
         d.recipients = {"a@example.org", "b"};
       },
       "recipient address is invalid"},
      {"duplicate recipient",
       [](PublicShareDeclaration& d) {
         d.recipients = {"Ala@Example.org", " ala@example.ORG"};
       },
       "recipient list contains duplicate address"},
      {"do-not-follow zero", [](PublicShareDeclaration& d) { d.do_not_follow = 0; },
       "do-not-follow must be at least 1"},
      {"do-not-follow one", [](PublicShareDeclaration& d) { d.do_not_follow = 1; }, ""},
      {"public id short",
       [](PublicShareDeclaration& d) { d.object_map[0].public_id = std::string(15, 'a'); },
       "object_map[0].public_id has invalid length"},
      {"public id long",
       [](PublicShareDeclaration& d) { d.object_map[0].public_id = std::string(65, 'a'); },
       "object_map[0].public_id has invalid length"},
      {"public id capital",
       [](PublicShareDeclaration& d) { d.object_map[0].public_id = "Abcdefghij012345"; },
       "object_map[0].public_id is invalid"},
      {"duplicate public id",
       [](PublicShareDeclaration& d) {
         // The copy gets another path, so the two objects share nothing but the public id that
         // must be unique.
         d.object_map.push_back(d.object_map[0]);
         d.object_map[1].repo_path = "docs/b.txt";
       },
       "object_map contains duplicate public_id"},
      {"second object path",
       [](PublicShareDeclaration& d) {
         // The index in the message is that of the failing object, here 1, since the first object
         // is valid.
         d.object_map.push_back({"zzzzzzzzzzzzzzzz", "docs//b", "b", std::nullopt});
       },
       "object_map[1].repo_path is not a canonical repository-relative path"},
      {"source root itself", [](PublicShareDeclaration& d) { d.object_map[0].repo_path = "docs"; },
       "object_map[0].repo_path is outside source_root"},
      {"sibling prefix",
       [](PublicShareDeclaration& d) { d.object_map[0].repo_path = "docsx/a.txt"; },
       "object_map[0].repo_path is outside source_root"},
      {"display name blank", [](PublicShareDeclaration& d) { d.object_map[0].display_name = "  "; },
       "object_map[0].display_name is invalid"},
      {"display name line break",
       [](PublicShareDeclaration& d) { d.object_map[0].display_name = "a\nb"; },
       "object_map[0].display_name is invalid"},
      {"display name 512",
       [](PublicShareDeclaration& d) { d.object_map[0].display_name = std::string(512, 'n'); }, ""},
      {"display name 513",
       [](PublicShareDeclaration& d) { d.object_map[0].display_name = std::string(513, 'n'); },
       "object_map[0].display_name is invalid"},
      {"negative size", [](PublicShareDeclaration& d) { d.object_map[0].size = -1; },
       "object_map[0].size is invalid"},
      {"absent size", [](PublicShareDeclaration& d) { d.object_map[0].size.reset(); }, ""},
  };
  for (const ShareCase& c : cases) {
    PublicShareDeclaration d = ValidShare();
    c.edit(d);
    EXPECT_EQ(TextOf(validatePublicShareDeclaration(d)), c.want) << c.label;
  }
}

// The table covers values past the limits; this covers the last accepted counts, 256 recipients
// and 4096 objects.
TEST(ValidatePublicShareDeclaration, CountLimitsAtTheEdge) {
  PublicShareDeclaration d = ValidShare();
  for (int i = 0; i < 256; ++i) d.recipients.push_back("u" + std::to_string(i) + "@x.pl");
  EXPECT_EQ(TextOf(validatePublicShareDeclaration(d)), "");

  // Starting afresh drops the 256 recipients, so the object count is tested alone.
  d = ValidShare();
  d.object_map.clear();
  for (int i = 0; i < 4096; ++i) {
    // Padding to 16 digits meets the minimum id length and keeps ids distinct, for example 7
    // becomes 0000000000000007.
    d.object_map.push_back({fmt::format("{:016d}", i), fmt::format("docs/{}", i), "f", 1});
  }
  EXPECT_EQ(TextOf(validatePublicShareDeclaration(d)), "");
  // The leading x cannot clash with the all-digit ids, so object 4097 breaks only the count rule.
  d.object_map.push_back({"x000000000000000", "docs/x", "f", 1});
  EXPECT_EQ(TextOf(validatePublicShareDeclaration(d)),
            "object_map must contain at most 4096 objects");
}

// Baseline for an upload channel. Its authority_repo_id may be in upper case, unlike a share's
// repo_id, and collision_policy keeps its default, which the validator accepts.
UploadChannelDeclaration ValidChannel() {
  UploadChannelDeclaration d;
  d.authority_repo_id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";  // any UUID form
  d.slug = "skrzynka";
  d.recipients = {"a@example.org"};
  return d;
}

TEST(ValidateUploadChannelDeclaration, WalksItsRulesInOrder) {
  using Edit = void (*)(UploadChannelDeclaration&);
  struct ChannelCase {
    const char* label;
    Edit edit;
    std::string want;
  };
  const std::vector<ChannelCase> cases = {
      {"valid", [](UploadChannelDeclaration&) {}, ""},
      {"deny", [](UploadChannelDeclaration& d) { d.collision_policy = "deny"; }, ""},
      {"managed resend",
       [](UploadChannelDeclaration& d) {
         // A channel has to have recipients, so management is the only condition for resending
         // here; no closed-share rule applies.
         d.manage_invitations = true;
         d.resend_invitations = true;
       },
       ""},
      {"unmanaged resend", [](UploadChannelDeclaration& d) { d.resend_invitations = true; },
       "invitation options require explicit support"},
      {"long message",
       [](UploadChannelDeclaration& d) {
         // 2001 one-byte letters are one character over the limit; management is on so that the
         // length rule is reached.
         d.manage_invitations = true;
         d.invitation_message = std::string(2001, 'a');
       },
       "invitation message must be UTF-8 and at most 2000 characters"},
      {"repo id", [](UploadChannelDeclaration& d) { d.authority_repo_id = ""; },
       "authority_repo_id must be UUID: invalid UUID length: 0"},
      {"slug", [](UploadChannelDeclaration& d) { d.slug = " skrzynka"; },
       "slug must be normalized"},
      {"no recipients", [](UploadChannelDeclaration& d) { d.recipients.clear(); },
       "upload channel requires a recipient list"},
      {"too many recipients",
       [](UploadChannelDeclaration& d) {
         // The baseline already holds one recipient, so clearing first makes the count exactly
         // 257.
         d.recipients.clear();
         for (int i = 0; i < 257; ++i) d.recipients.push_back("u" + std::to_string(i) + "@x.pl");
       },
       "recipients exceeds 256 addresses"},
      {"bad recipient", [](UploadChannelDeclaration& d) { d.recipients = {"<a@b>"}; },
       "recipient address is invalid"},
      {"duplicate",
       [](UploadChannelDeclaration& d) {
         // The addresses differ only in case, and the channel folds case just as the share does.
         d.recipients = {"a@b.pl", "A@B.PL"};
       },
       "recipient list contains duplicate address"},
      {"allow", [](UploadChannelDeclaration& d) { d.collision_policy = "allow"; },
       "collision_policy must be deny"},
  };
  for (const ChannelCase& c : cases) {
    UploadChannelDeclaration d = ValidChannel();
    c.edit(d);
    EXPECT_EQ(TextOf(validateUploadChannelDeclaration(d)), c.want) << c.label;
  }
}

}  // namespace
}  // namespace torvex::control::v1
