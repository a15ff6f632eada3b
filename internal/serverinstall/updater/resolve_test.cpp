/*
 * Tests manifest resolution and the rollback check against an in-memory repository whose documents
 * are signed with freshly generated keys. SetUp publishes releases r7 and r8 and a channel that
 * points to r8; a test then alters documents or settings and resolves again. The runner shares the
 * configuration and repository objects with the fixture, so such changes take effect without
 * building a new runner. The repository also records what is read, which lets the tests check the
 * order of fetches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/releaseenvelope/signify.hpp"
#include "internal/releaseenvelope/testing.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/updater/action_testing.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

using releaseenvelope::testing::SignifyKey;
using testing::MemoryRepository;

// Builds a manifest with one file entry. The epoch is the same for every release made here, so two
// of them differ in freshness by sequence alone.
manifest::Manifest Release(const std::string& id, std::uint64_t sequence) {
  manifest::Manifest m;
  m.schema_version = 2;
  m.release_id = id;
  m.platform = "linux-amd64";
  m.sequence = sequence;
  m.security_epoch = 3;
  manifest::File f;
  f.source = "payload/torvex-admin";
  f.target = "{sbin_dir}/torvex-admin";
  f.kind = "binary";
  f.owner = "root";
  f.group = "root";
  // A SHA-256 digest is written as 64 hex digits; this one has the right form but belongs to no
  // payload, as these tests fetch manifests only.
  f.sha256 = std::string(64, 'a');
  m.files = {f};
  return m;
}

// Copies ID, sequence and epoch from the manifest so that the two agree; a test that wants a
// mismatch changes one field afterwards. The path keeps the literal "{platform}" for the resolver
// to replace.
manifest::Channel ChannelFor(const manifest::Manifest& m) {
  manifest::Channel c;
  c.schema_version = 1;
  c.release_id = m.release_id;
  c.manifest = "releases/" + m.release_id + "/{platform}/manifest.json";
  c.sequence = m.sequence;
  c.security_epoch = m.security_epoch;
  return c;
}

class ResolveTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::Result<SignifyKey> key = SignifyKey::Generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    // A second valid key, used to make a well-formed signature that the configured key must
    // reject.
    base::Result<SignifyKey> other = SignifyKey::Generate("another");
    ASSERT_TRUE(other);
    other_.emplace(std::move(*other));
    config_->Platform = "linux-amd64";
    config_->Channel = "stable";
    base::Result<std::string> pub = releaseenvelope::CanonicalSignifyPublicKey(key_->PublicKeyFile());
    ASSERT_TRUE(pub);
    config_->SignifyPubkey = *pub;
    runner_ = NewRunner(config_, repo_, nullptr, out_, in_);
    Publish(Release("r7", 7));
    Publish(Release("r8", 8));
    // The channel names r8, so a result of r7 can only come from an explicit request.
    PutChannel(ChannelFor(Release("r8", 8)));
  }

  template <class T>
  std::string Put(const std::string& path, const T& record) {
    base::Result<std::string> text = base::json::EncodeIndented(record);
    EXPECT_TRUE(text);
    // The newline is added before signing, so the signature covers the stored bytes; the returned
    // text lacks it.
    repo_->files[path] = *text + "\n";
    Sign(path);
    return *text;
  }
  // Signs what is stored at the path now, with the configured key unless another is given. A
  // document changed afterwards keeps its old signature and no longer verifies.
  void Sign(const std::string& path, const SignifyKey* by = nullptr) {
    base::Result<std::string> sig = (by ? *by : *key_).Sign(repo_->files[path]);
    ASSERT_TRUE(sig);
    repo_->files[path + ".sig"] = *sig;
  }
  void Publish(const manifest::Manifest& m) {
    Put("releases/" + m.release_id + "/" + m.platform + "/manifest.json", m);
  }
  void PutChannel(const manifest::Channel& c) { Put("channels/stable.json", c); }

  std::optional<SignifyKey> key_;
  std::optional<SignifyKey> other_;
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::shared_ptr<MemoryRepository> repo_ = std::make_shared<MemoryRepository>();
  // The runner keeps pointers to both streams, so they are members that last as long as it does.
  std::ostringstream out_;
  std::istringstream in_;
  Runner runner_;
};

TEST_F(ResolveTest, ByChannel) {
  // A blank release ID counts as none and selects the channel's release.
  base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), " ");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->release_id, "r8");
  EXPECT_EQ(m->BasePath, "releases/r8/linux-amd64");
  // Each document is followed by its signature, and the manifest is not read until the channel has
  // been verified.
  EXPECT_EQ(repo_->reads, (std::vector<std::string>{"channels/stable.json", "channels/stable.json.sig",
                                                    "releases/r8/linux-amd64/manifest.json",
                                                    "releases/r8/linux-amd64/manifest.json.sig"}));
  EXPECT_EQ(out_.str(),
            "SIGNATURE OK channels/stable.json\n"
            "SIGNATURE OK releases/r8/linux-amd64/manifest.json\n");
}

// The blanks around the ID are dropped, and the list of reads shows that the channel document
// plays no part.
TEST_F(ResolveTest, ByReleaseIDReadsNoChannel) {
  base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), " r7 ");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->release_id, "r7");
  EXPECT_EQ(repo_->reads, (std::vector<std::string>{"releases/r7/linux-amd64/manifest.json",
                                                    "releases/r7/linux-amd64/manifest.json.sig"}));
}

// The manifest may lie anywhere in the repository: the placeholder is filled in, and BasePath
// follows the actual location instead of the usual "releases/" layout.
TEST_F(ResolveTest, ChannelManifestPathTakesThePlatform) {
  manifest::Manifest m = Release("r9", 9);
  Put("elsewhere/linux-amd64/m.json", m);
  manifest::Channel c = ChannelFor(m);
  c.manifest = "elsewhere/{platform}/m.json";
  PutChannel(c);
  base::Result<manifest::Manifest> got = runner_.ResolveManifest(base::Background(), "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->BasePath, "elsewhere/linux-amd64");
}

TEST_F(ResolveTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(ResolveTest&)> edit;
    std::string release;
    std::string want;
  };
  const std::string kManifest7 = "releases/r7/linux-amd64/manifest.json";
  // Each case breaks one thing and expects the full error text, so a refusal by a different check
  // also fails the test. An empty release goes through the channel; "r7" reads the manifest
  // directly. The case changed after signing appends a single blank to the stored bytes, which is
  // enough to void the signature.
  const Case cases[] = {
      {"missing signature", [](ResolveTest& t) { t.repo_->files.erase("channels/stable.json.sig"); },
       "",
       "channels/stable.json: fetch signature: svn cat svn://r/channels/stable.json.sig: exit status "
       "1: svn: E160013: not found"},
      {"another key", [](ResolveTest& t) { t.Sign("channels/stable.json", &*t.other_); }, "",
       "channels/stable.json: signature verification failed: release signature was made with a "
       "different key"},
      {"changed after signing",
       [&](ResolveTest& t) { t.repo_->files[kManifest7] += " "; }, "r7",
       kManifest7 + ": signature verification failed: release signature verification failed"},
      {"freshness apart",
       [](ResolveTest& t) {
         // Put signs the altered channel again, so its signature holds and the refusal comes from
         // comparing sequence 7 with the manifest's 8.
         manifest::Channel c = ChannelFor(Release("r8", 8));
         c.sequence = 7;
         t.PutChannel(c);
       },
       "",
       "channel and manifest disagree on release freshness: channel sequence=7 epoch=3, manifest "
       "sequence=8 epoch=3"},
      {"epoch apart",
       [](ResolveTest& t) {
         // The sequences agree here, which shows that the epoch is compared on its own.
         manifest::Channel c = ChannelFor(Release("r8", 8));
         c.security_epoch = 4;
         t.PutChannel(c);
       },
       "",
       "channel and manifest disagree on release freshness: channel sequence=8 epoch=4, manifest "
       "sequence=8 epoch=3"},
      {"another release ID", [&](ResolveTest& t) { t.Put(kManifest7, Release("r8", 8)); }, "r7",
       "manifest release_id \"r8\" does not match requested \"r7\""},
      {"channel names another release",
       [](ResolveTest& t) {
         // The sequence is set to that of r7, so the freshness numbers agree and only the release
         // ID gives the mismatch away.
         manifest::Channel c = ChannelFor(Release("r8", 8));
         c.manifest = "releases/r7/{platform}/manifest.json";
         c.sequence = 7;
         t.PutChannel(c);
       },
       "", "manifest release_id \"r7\" does not match requested \"r8\""},
      {"another platform",
       [&](ResolveTest& t) {
         // Stored under the linux-amd64 path with a valid signature, so the platform field inside
         // the document is what gets it refused.
         manifest::Manifest m = Release("r7", 7);
         m.platform = "openbsd-amd64";
         t.Put(kManifest7, m);
       },
       "r7", "manifest platform \"openbsd-amd64\" does not match local \"linux-amd64\""},
      {"no release key", [](ResolveTest& t) { t.config_->SignifyPubkey.clear(); }, "",
       "channels/stable.json: verify_signature enabled but no release key in this build"},
      {"invalid platform", [](ResolveTest& t) { t.config_->Platform = "linux/amd64"; }, "r7",
       "invalid platform \"linux/amd64\""},
      {"invalid release ID", [](ResolveTest&) {}, "../r7", "invalid release ID \"../r7\""},
      {"invalid channel", [](ResolveTest& t) { t.config_->Channel = "-x"; }, "",
       "invalid channel name \"-x\""},
      {"missing manifest", [&](ResolveTest& t) { t.repo_->files.erase(kManifest7); }, "r7",
       "svn cat svn://r/" + kManifest7 + ": exit status 1: svn: E160013: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated by hand to undo the previous case: it makes new keys, restores the platform,
    // channel and public key, and publishes the documents again. The runner is rebuilt over the
    // same objects.
    ResolveTest::SetUp();
    c.edit(*this);
    base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), c.release);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
}

// With sequence 8 as the highest seen, sequence 7 is a rollback. It is refused silently by
// default, and accepted with one printed line when the option is set.
TEST_F(ResolveTest, RollbackOnlyWhenAllowed) {
  state::State st;
  st.installed_release = "r8";
  st.highest_sequence = 8;
  st.security_epoch = 3;
  const manifest::Manifest older = Release("r7", 7);
  base::Error refused = runner_.checkFreshness(older, st, Options{});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.is(state::ErrRollback));
  EXPECT_EQ(out_.str(), "");

  Options allow;
  allow.AllowRollback = true;
  EXPECT_FALSE(runner_.checkFreshness(older, st, allow));
  EXPECT_EQ(out_.str(), "[SECURITY] rollback explicitly allowed by operator: " + refused.text() + "\n");

  // Installing the current release again is no rollback, and neither is a higher sequence.
  EXPECT_FALSE(runner_.checkFreshness(Release("r8", 8), st, Options{}));
  EXPECT_FALSE(runner_.checkFreshness(Release("r9", 9), st, Options{}));
}

}  // namespace
}  // namespace torvex::serverinstall::updater
