/*
 * Runs the recovery manifest rules, the manifest store and the key store against real files and
 * generated SSH keys. Tests start from one valid manifest and change a field or two, so a refusal
 * can be traced to that change. Times are fixed offsets handed in as arguments, which makes the
 * expiry boundaries exact to the second. The store tests get fresh directories per test, but steps
 * inside a test build on each other: records saved early are later compared, damaged, expired or
 * removed, so their order matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::repoworker {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// Four distinct well-formed UUIDs. Store tests also use kRealm as an operation id, because it
// passes the format check while no record is stored under it.
constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kRepo = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kArchive = "dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Seconds relative to a fixed instant. T(-1) is 1'899'999'999, still a non-zero time, so the case
// that uses it tests the order of deadlines and not the zero-time rule.
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// The valid baseline: created at 0, downloads until 100, kept until 200, with one archive.
// Boundary values in the tests, such as T(99), T(101) and T(199), are chosen against these
// numbers, so changing them here shifts what those tests prove.
RecoveryManifest Manifest() {
  return RecoveryManifest{
      .schema = std::string(kRecoveryManifestSchema),
      .operation_id = std::string(kOp),
      .realm_id = std::string(kRealm),
      .archives = {RecoveryArchive{.archive_id = std::string(kArchive),
                                   .repo_id = std::string(kRepo),
                                   .sha256 = std::string(64, 'a'),
                                   .size = 10}},
      .download_until = T(100),
      .admin_grace_until = T(200),
      .created_at = T(0)};
}

// Pins the exact message for each broken rule and the inclusive edges: three equal times pass, a
// grace of T(99) before downloads end at T(100) does not; a size of 2^50 passes, one more does
// not. A 63-character digest and a 64-character one with a non-hex digit give different messages.
TEST(RecoveryManifestRulesTest, Table) {
  struct Case {
    std::string name;
    std::function<void(RecoveryManifest&)> mutate;
    std::string want;
  };
  // An empty wanted text means the manifest is accepted.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"no archives", [](auto& m) { m.archives.clear(); }, ""},
      {"equal deadlines", [](auto& m) { m.download_until = m.admin_grace_until = m.created_at; }, ""},
      {"largest size", [](auto& m) { m.archives[0].size = kMaxRecoveryArchiveSize; }, ""},
      {"schema", [](auto& m) { m.schema = "x"; }, "recovery manifest schema is invalid"},
      {"operation", [](auto& m) { m.operation_id = "x"; },
       "recovery manifest operation_id must be UUID"},
      {"realm", [](auto& m) { m.realm_id = ""; }, "recovery manifest realm_id must be UUID"},
      {"zero created", [](auto& m) { m.created_at = base::Time(); },
       "recovery manifest retention is invalid"},
      {"download before created", [](auto& m) { m.download_until = T(-1); },
       "recovery manifest retention is invalid"},
      {"grace before download", [](auto& m) { m.admin_grace_until = T(99); },
       "recovery manifest retention is invalid"},
      {"archive id", [](auto& m) { m.archives[0].archive_id = "x"; },
       "recovery archive_id must be UUID"},
      {"repo id", [](auto& m) { m.archives[0].repo_id = "x"; }, "recovery archive is invalid"},
      {"duplicate archive", [](auto& m) { m.archives.push_back(m.archives[0]); },
       "recovery archive is invalid"},
      {"negative size", [](auto& m) { m.archives[0].size = -1; }, "recovery archive is invalid"},
      {"size too large", [](auto& m) { m.archives[0].size = kMaxRecoveryArchiveSize + 1; },
       "recovery archive is invalid"},
      {"short digest", [](auto& m) { m.archives[0].sha256.pop_back(); },
       "recovery archive is invalid"},
      {"digest not hex", [](auto& m) { m.archives[0].sha256[0] = 'g'; },
       "recovery archive digest is invalid"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so one mutation can't leak into the next.
    RecoveryManifest m = Manifest();
    c.mutate(m);
    EXPECT_EQ(validateRecoveryManifest(m).text(), c.want) << c.name;
  }
}

// After the insert and the rename the input order is ffffffff, dddddddd. The copy must start with
// dddddddd, while the input still holds it at index 1, which shows that sorting leaves the
// caller's vector as it was.
TEST(RecoveryManifestRulesTest, SortedCopy) {
  RecoveryManifest m = Manifest();
  m.archives.insert(m.archives.begin(), m.archives[0]);
  m.archives[0].archive_id = "ffffffff-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::vector<RecoveryArchive> sorted = SortedRecoveryArchives(m.archives);
  EXPECT_EQ(sorted[0].archive_id, kArchive);
  EXPECT_EQ(m.archives[1].archive_id, kArchive);
}

// Both roots are mere paths under the temporary directory at first; the stores create them on the
// first write, which lets a test query a store that has no root yet.
class RecoveryStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifests.Root = dir / "recovery-manifests";
    keys.Root = dir / "recovery-keys";
  }
  // Returns the text of the public half, not a path. Tests give each key its own name, since the
  // name decides where the pair is written.
  std::string Key(const std::string& name, const std::string& comment = "") {
    const std::string path = keydir.Generate(name, "ed25519", comment);
    return sshkey::testing::ReadText(path + ".pub");
  }

  base::testing::TempDir dir{"recovery-"};
  sshkey::testing::KeyDir keydir;
  RecoveryManifestStore manifests;
  RecoveryKeyStore keys;
};

// Covers repeated saves, lookup of an absent manifest, a relative root and a damaged stored file,
// in that order; the damage comes last because it overwrites the good record.
TEST_F(RecoveryStoresTest, ManifestFirstWriteWins) {
  const RecoveryManifest m = Manifest();
  ASSERT_FALSE(manifests.Save(m));
  const std::string path = manifests.Root + "/" + std::string(kOp) + ".json";
  const std::string stored = ReadText(path);
  ASSERT_FALSE(manifests.Save(m));
  RecoveryManifest other = m;
  // One second's difference is enough for a conflict, and the stored bytes must stay those of the
  // first save.
  other.download_until = T(101);
  EXPECT_EQ(manifests.Save(other).text(), "recovery manifest conflicts with prior receipt");
  EXPECT_EQ(ReadText(path), stored);
  base::Result<RecoveryManifest> loaded = manifests.Load(kOp);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, m);
  // The id is well formed, so the error is about absence and not about format.
  EXPECT_TRUE(manifests.Load(kRealm).error().is(base::ErrNotExist));
  EXPECT_EQ(RecoveryManifestStore{"rel"}.Save(m).text(), "recovery manifest root must be absolute");

  // Parses as JSON but breaks the schema rule. Saving reports the damage instead of a conflict,
  // and the expiry listing fails as a whole instead of skipping the entry, unlike the key lookup
  // tested below.
  ASSERT_TRUE(WriteText(path, "{\"schema\":\"x\"}"));
  EXPECT_EQ(manifests.Save(m).text(), "stored recovery manifest is invalid");
  EXPECT_EQ(manifests.Load(kOp).error().text(), "recovery manifest is invalid");
  EXPECT_EQ(manifests.Expired(T(0)).error().text(), "stored recovery manifest is invalid");
}

// The grace ends at T(200) and that second already counts as expired: T(199) lists nothing and
// refuses removal, T(200) lists the manifest and removes it. The last call repeats the removal to
// show that absence is success.
TEST_F(RecoveryStoresTest, ExpiryAtExactlyTheGraceEnd) {
  EXPECT_TRUE(manifests.Expired(T(0))->empty());  // no root yet
  const RecoveryManifest m = Manifest();
  ASSERT_FALSE(manifests.Save(m));
  EXPECT_TRUE(manifests.Expired(T(199))->empty());
  EXPECT_EQ(manifests.RemoveExpired(kOp, T(199)).text(), "recovery manifest grace has not expired");
  base::Result<std::vector<std::string>> expired = manifests.Expired(T(200));
  ASSERT_TRUE(expired) << expired.error().text();
  EXPECT_EQ(*expired, std::vector<std::string>{std::string(kOp)});
  ASSERT_FALSE(manifests.RemoveExpired(kOp, T(200)));
  EXPECT_TRUE(manifests.Load(kOp).error().is(base::ErrNotExist));
  EXPECT_FALSE(manifests.RemoveExpired(kOp, T(200)));
}

// Whitespace around a key is tolerated, whereas a comment, leading options, a second key, another
// key type or a truncated blob is refused with one shared message.
TEST_F(RecoveryStoresTest, KeyNormalisation) {
  const std::string plain = Key("plain");
  const std::string blob(base::TrimSpace(plain));
  struct Case {
    std::string name, text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", blob, true},
      {"surrounding space", "  " + blob + "\n\n", true},
      {"comment", Key("commented", "me@host"), false},
      {"options", "restrict " + blob, false},
      {"rsa", keydir.Generate("rsa", "rsa", "") + "", false},
      {"two keys", blob + "\n" + blob, false},
      {"garbage", "ssh-ed25519 AAAA", false},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // The rsa case holds the path that Generate returned, since the Key helper makes Ed25519
    // pairs; its public text is read here.
    if (c.name == "rsa") text = sshkey::testing::ReadText(c.text + ".pub");
    base::Result<std::string> got = normalizeRecoveryPublicKey(text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      // Accepted spellings reduce to the same text, so a key can be compared whatever whitespace
      // came with it.
      EXPECT_EQ(*got, blob) << c.name;
    } else {
      EXPECT_EQ(got.error().text(), "recovery public key must be one comment-free Ed25519 key")
          << c.name;
    }
  }
}

// Binding the same key again succeeds even with extra leading spaces, because keys are compared
// after normalisation; a different key for the same operation is a conflict.
TEST_F(RecoveryStoresTest, KeyFirstWriteWinsAndClosedWindowIsRefused) {
  const std::string a = Key("a");
  const std::string b = Key("b");
  const RecoveryManifest m = Manifest();
  base::Result<RecoveryKeyRecord> bound = keys.Bind(a, m);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->download_until, m.download_until);
  EXPECT_FALSE(validateRecoveryKey(*bound));
  EXPECT_TRUE(keys.Bind("  " + a, m));
  EXPECT_EQ(keys.Bind(b, m).error().text(), "recovery key conflicts with prior receipt");

  RecoveryManifest closed = m;
  // A second operation id keeps the conflict rule out of the way. Its window then closes at the
  // moment of creation, T(0), which the manifest rules allow but a key binding refuses.
  closed.operation_id = std::string(kRealm);
  closed.download_until = closed.created_at;
  EXPECT_EQ(keys.Bind(a, closed).error().text(), "recovery key retention is invalid");
  EXPECT_FALSE(base::ReadDir(keys.Root + "/x"));
  // The refused bind must leave no record behind, so the text read at its path is empty.
  EXPECT_TRUE(ReadText(keys.Root + "/" + std::string(kRealm) + ".json").empty());

  // Removal succeeds again for a record already gone and for a root that doesn't exist, but a
  // malformed operation id is still an error.
  ASSERT_FALSE(keys.Remove(kOp));
  EXPECT_FALSE(keys.Remove(kOp));
  EXPECT_EQ(keys.Remove("x").text(), "recovery key operation_id must be UUID");
  EXPECT_FALSE(RecoveryKeyStore{keys.Root + "/none"}.Remove(kOp));
}

TEST_F(RecoveryStoresTest, FindByPublicKeyPassesOverExpiredAndDamagedRecords) {
  const std::string a = Key("a");
  const std::string b = Key("b");
  // Three operations bound to key a: an earlier one whose window has closed
  // (kept until its grace), a live one, and a later live one; b's own.
  auto bind = [&](std::string_view op, std::int64_t until, const std::string& key) {
    RecoveryManifest m = Manifest();
    m.operation_id = std::string(op);
    m.download_until = T(until);
    m.admin_grace_until = T(until + 100);
    // A failed assertion returns from this lambda alone, so the test would run on into the lookups
    // below.
    ASSERT_TRUE(keys.Bind(key, m));
  };
  // The leading digits set the name order: kEarlier (1000...), kOp (1111...), kLater (2000...),
  // kOther (3000...). The expectations below depend on it.
  constexpr std::string_view kEarlier = "10000000-2222-4333-8444-555555555555";
  constexpr std::string_view kLater = "20000000-2222-4333-8444-555555555555";
  constexpr std::string_view kOther = "30000000-2222-4333-8444-555555555555";
  bind(kEarlier, 50, a);
  bind(kOp, 100, a);
  bind(kLater, 300, a);
  bind(kOther, 100, b);

  // At T(60) the window of kEarlier closed at 50, while kOp (100) and kLater (300) are both open;
  // the first open one in name order is returned.
  base::Result<RecoveryKeyRecord> found = keys.FindByPublicKey(a, T(60));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->operation_id, kOp) << "the expired record before it is passed over";
  found = keys.FindByPublicKey(a, T(100));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->operation_id, kLater) << "download_until itself is past";
  EXPECT_TRUE(keys.FindByPublicKey(a, T(300)).error().is(base::ErrNotExist));
  found = keys.FindByPublicKey("  " + b + "\n", T(0));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->operation_id, kOther);

  // Damaged entries sorting first block nothing; names not ending in .json
  // are not read at all.
  ASSERT_TRUE(WriteText(keys.Root + "/0-malformed.json", "{\"schema\":"));
  // Readable by others: not a private record, though it names a live window.
  ASSERT_TRUE(WriteText(keys.Root + "/0-public.json",
                        ReadText(keys.Root + "/" + std::string(kLater) + ".json")));
  // Sets the mode explicitly, so the umask of the test run has no say in it.
  ASSERT_EQ(::chmod((keys.Root + "/0-public.json").c_str(), 0644), 0);
  // An ordinary blocking open of a FIFO for reading waits for a writer, so a lookup that opened
  // this entry that way would hang the test.
  ASSERT_EQ(::mkfifo((keys.Root + "/0-x.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((keys.Root + "/" + std::string(kLater) + ".json").c_str(),
                      (keys.Root + "/0-link.json").c_str()),
            0);
  std::filesystem::create_directory(keys.Root + "/0-dir.json");
  // The public copy and the link both lead to kLater's live record and sort before kOp. Getting
  // kOp back therefore shows that neither was accepted.
  found = keys.FindByPublicKey(a, T(60));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->operation_id, kOp);

  struct Refusal {
    std::string name;
    RecoveryKeyStore store;
    std::string key;
    std::string error;
  };
  const Refusal refusals[] = {
      {"relative root", RecoveryKeyStore{"keys"}, a, "recovery key root must be absolute"},
      {"comment", keys, Key("c", "me@host"), "recovery public key must be one comment-free Ed25519 key"},
      {"two words", keys, a + " trailing", "recovery public key must be one comment-free Ed25519 key"},
      {"unknown key", keys, Key("d"), "recovery key does not exist"},
  };
  // At T(0) the bound windows are all open, so none of these refusals comes from expiry.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.store.FindByPublicKey(r.key, T(0)).error().text(), r.error) << r.name;
  }
  base::Result<RecoveryKeyRecord> unlistable =
      RecoveryKeyStore{keys.Root + "/none"}.FindByPublicKey(a, T(0));
  // A missing root is an error here, whereas the manifest store's expiry listing treats it as
  // empty.
  ASSERT_FALSE(unlistable);
  EXPECT_TRUE(unlistable.error().is(base::ErrNotExist));
}

}  // namespace
}  // namespace torvex::repoworker
