// The installer's release fetch and resolution against a real release
// repository: FSFS filled with svnmucc, documents signed with
// signify-openbsd, served by svnserve on loopback and through a real sshd
// whose forced command is svnserve -t.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "internal/releaseenvelope/signify.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/svnfetch/svn.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "tests/harness/release_repository.hpp"

namespace torvex::e2e {
namespace {

namespace svnfetch = serverinstall::svnfetch;
namespace updater = serverinstall::updater;
namespace manifest = serverinstall::manifest;

// Since 37 is odd, i * 37 modulo 256 runs through all 256 byte values before repeating, so each
// value occurs 16 times in the 4096 bytes. NUL, newline and bytes above 0x7f are therefore
// present, and a fetch that stopped at NUL or translated line ends would change the hash.
std::string Logo() {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 37) & 0xff));
  return bytes;
}

// The id also goes into the hash of the first file: "admin r8" for r8, which is the text committed
// as that release's payload. No file mode is set here, yet the plan test expects 0755 for the
// binary and 0644 for the asset.
manifest::Manifest Release(const std::string& id, std::uint64_t sequence) {
  manifest::Manifest m;
  m.schema_version = 2;
  m.release_id = id;
  m.platform = "linux-amd64";
  m.svn_revision = "1";
  m.sequence = sequence;
  m.security_epoch = 2;
  manifest::File admin;
  admin.source = "payload/torvex-admin";
  admin.target = "{sbin_dir}/torvex-admin";
  admin.kind = "binary";
  admin.owner = "root";
  admin.group = "root";
  admin.sha256 = base::Sha256Hex("admin " + id);
  // Copying admin carries over the owner and group; source, target, kind and hash must all be
  // replaced afterwards, or the entry would describe the binary.
  manifest::File logo = admin;
  logo.source = "payload/logo@2x.png";
  logo.target = "{sysconf_dir}/logo@2x.png";
  logo.kind = "asset";
  logo.sha256 = base::Sha256Hex(Logo());
  m.files = {admin, logo};
  return m;
}

// The trailing newline belongs to the signed bytes, because the returned string is both signed and
// committed. An encoding failure becomes an empty string here instead of a test failure.
std::string Json(const auto& record) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  return text ? *text + "\n" : "";
}

// The sequence is a parameter of its own so that a channel can contradict the manifest it names,
// while the epoch is always copied. "{platform}" stays literal in the path; the resolver has to
// fill it in, giving releases/r8/linux-amd64/manifest.json for r8.
manifest::Channel ChannelTo(const manifest::Manifest& m, std::uint64_t sequence) {
  manifest::Channel c;
  c.schema_version = 1;
  c.release_id = m.release_id;
  c.manifest = "releases/" + m.release_id + "/{platform}/manifest.json";
  c.sequence = sequence;
  c.security_epoch = m.security_epoch;
  return c;
}

// Records every path it is asked for, then fetches through svn.
class Recording : public svnfetch::Fetcher {
 public:
  explicit Recording(svnfetch::SVN svn) : svn_(std::move(svn)) {}
  base::Result<std::string> Cat(const base::Context& ctx, std::string_view path) override {
    // Recording comes before the fetch, so a path whose fetch fails is listed too.
    reads.emplace_back(path);
    return svn_.Cat(ctx, path);
  }
  std::vector<std::string> reads;

 private:
  svnfetch::SVN svn_;
};

// The repository and its svnserve are built once per suite and shared by the tests, which only
// read from them; config, streams and runner are fresh for each test. ReleaseSSH inherits the
// static hooks, so googletest builds and tears down a second repository for that suite.
class ReleaseE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::unique_ptr<TempTree>> tree = TempTree::Make("release-e2e-");
    ASSERT_TRUE(tree) << tree.error().text();
    // The suite's objects outlive any single test, so ownership passes to raw static pointers that
    // TearDownTestSuite deletes.
    tree_ = tree->release();
    base::Result<std::unique_ptr<ReleaseRepository>> repo = ReleaseRepository::Create(tree_->path());
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = repo->release();
    base::Result<SignifyKeyFiles> key = repo_->MakeKey("release");
    base::Result<SignifyKeyFiles> other = repo_->MakeKey("other");
    ASSERT_TRUE(key && other);
    // Only this key's public half reaches the installer's config. The key named "other" signs one
    // manifest, which must then be refused.
    key_ = *key;

    std::map<std::string, std::string> files;
    // Stores a document and its signature side by side, signing exactly the text that is stored.
    // The assertion returns from the lambda only, so after a failed signature set-up records the
    // failure and carries on.
    auto signed_by = [&](const SignifyKeyFiles& k, const std::string& path, const std::string& text) {
      base::Result<std::string> sig = repo_->Sign(k, text);
      ASSERT_TRUE(sig) << sig.error().text();
      files[path] = text;
      files[path + ".sig"] = *sig;
    };
    auto publish = [&](const manifest::Manifest& m, const std::string& dir) {
      signed_by(*key, dir + "/manifest.json", Json(m));
    };
    const manifest::Manifest r7 = Release("r7", 7);
    const manifest::Manifest r8 = Release("r8", 8);
    publish(r7, "releases/r7/linux-amd64");
    publish(r8, "releases/r8/linux-amd64");
    files["releases/r8/linux-amd64/payload/torvex-admin"] = "admin r8";
    files["releases/r8/linux-amd64/payload/logo@2x.png"] = Logo();
    signed_by(*key, "channels/stable.json", Json(ChannelTo(r8, 8)));
    // This channel says sequence 7 while the r8 manifest says 8. Both are signed by the right key,
    // so nothing but the comparison between them can refuse it.
    signed_by(*key, "channels/apart.json", Json(ChannelTo(r8, 7)));
    // A manifest that calls itself r8 is stored under r9. Its signature is valid, which leaves the
    // release ID check as the one that must catch it.
    publish(Release("r8", 9), "releases/r9/linux-amd64");
    // The same idea for the platform: a validly signed openbsd-amd64 manifest in the linux-amd64
    // directory.
    manifest::Manifest bsd = Release("rbsd", 9);
    bsd.platform = "openbsd-amd64";
    publish(bsd, "releases/rbsd/linux-amd64");
    files["releases/rnosig/linux-amd64/manifest.json"] = Json(Release("rnosig", 9));
    signed_by(*other, "releases/rother/linux-amd64/manifest.json", Json(Release("rother", 9)));
    // Order matters in this pair. The first line stores the sequence 9 text with its signature,
    // then the second replaces the text with sequence 10 and leaves the old signature in place.
    signed_by(*key, "releases/rchanged/linux-amd64/manifest.json", Json(Release("rchanged", 9)));
    files["releases/rchanged/linux-amd64/manifest.json"] = Json(Release("rchanged", 10));
    files["cat/v"] = "plain";
    // cat/v and cat/v@1 exist together on purpose: svn reads an unescaped "cat/v@1" as cat/v at
    // peg revision 1, which would return "plain".
    files["cat/v@1"] = "at-sign name";
    // A false result means no error. Everything goes in with one commit, so the repository stands
    // at revision 1, the number the "File not found" messages expect.
    ASSERT_FALSE(repo_->Commit(files));

    base::Result<std::unique_ptr<Daemon>> svnserve = StartSvnserve(repo_->root());
    ASSERT_TRUE(svnserve) << svnserve.error().text();
    svnserve_ = svnserve->release();
  }

  static void TearDownTestSuite() {
    // The daemon goes first, then the repository it serves, and last the tree that holds both.
    delete svnserve_;
    delete repo_;
    delete tree_;
  }

  void SetUp() override {
    // A failed assertion in SetUpTestSuite does not by itself keep the tests from running, so each
    // one stops here if the daemon never started.
    ASSERT_NE(svnserve_, nullptr);
    config_->Platform = "linux-amd64";
    config_->Channel = "stable";
    base::Result<std::string> pub =
        releaseenvelope::CanonicalSignifyPublicKey(base::testing::ReadText(key_.public_key));
    ASSERT_TRUE(pub) << pub.error().text();
    config_->SignifyPubkey = *pub;
    // The runner and the test share this object, which lets a test inspect the paths the runner
    // asked for.
    fetcher_ = std::make_shared<Recording>(Fetcher());
    runner_ = updater::NewRunner(config_, fetcher_, nullptr, out_, in_);
  }

  static std::string URL() { return "svn://127.0.0.1:" + std::to_string(svnserve_->port()) + "/release"; }
  static svnfetch::SVN Fetcher() {
    svnfetch::SVN svn;
    svn.Program = "/usr/bin/svn";
    // The extra slashes make every fetch exercise the URL joining; the expected error texts show
    // the base URL with them removed.
    svn.RepoURL = URL() + "//";
    return svn;
  }

  static TempTree* tree_;
  static ReleaseRepository* repo_;
  static Daemon* svnserve_;
  static SignifyKeyFiles key_;

  // Shared with the runner: Refusals changes the channel after the runner is built and relies on
  // the runner seeing it.
  std::shared_ptr<serverinstall::config::Config> config_ =
      std::make_shared<serverinstall::config::Config>();
  std::shared_ptr<Recording> fetcher_;
  std::ostringstream out_;
  std::istringstream in_;
  // Declared last, so it is destroyed before the streams and the fetcher it was given.
  updater::Runner runner_;
};

TempTree* ReleaseE2E::tree_ = nullptr;
ReleaseRepository* ReleaseE2E::repo_ = nullptr;
Daemon* ReleaseE2E::svnserve_ = nullptr;
SignifyKeyFiles ReleaseE2E::key_;

// An empty release ID selects the path through the channel. The output pins the order: the
// channel's signature is accepted first, then that of the manifest it names.
TEST_F(ReleaseE2E, ResolvesByChannel) {
  base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), "");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->release_id, "r8");
  EXPECT_EQ(m->BasePath, "releases/r8/linux-amd64");
  EXPECT_EQ(out_.str(),
            "SIGNATURE OK channels/stable.json\n"
            "SIGNATURE OK releases/r8/linux-amd64/manifest.json\n");
  // The payload named in the manifest comes back byte for byte.
  base::Result<std::string> logo =
      fetcher_->Cat(base::Background(), m->SourcePath(m->files[1].source));
  ASSERT_TRUE(logo) << logo.error().text();
  // files[1] is the logo, the entry with binary content and an at-sign in its name.
  EXPECT_EQ(base::Sha256Hex(*logo), m->files[1].sha256);
}

TEST_F(ReleaseE2E, ResolvesByReleaseIDWithoutTheChannel) {
  base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), "r7");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->release_id, "r7");
  // Comparing the whole list proves that a named release never touches the channel, and that the
  // manifest is read before its signature.
  EXPECT_EQ(fetcher_->reads, (std::vector<std::string>{"releases/r7/linux-amd64/manifest.json",
                                                       "releases/r7/linux-amd64/manifest.json.sig"}));
  EXPECT_EQ(out_.str(), "SIGNATURE OK releases/r7/linux-amd64/manifest.json\n");
}

TEST_F(ReleaseE2E, Refusals) {
  struct Case {
    const char* name;
    std::string channel;
    std::string release;
    // want_prefix must match the start of the error, while want_inside may be anywhere in it. The
    // second serves wording from svn or the verifier that follows the fixed part; left empty it
    // matches every text.
    std::string want_prefix;
    std::string want_inside;
  };
  const Case cases[] = {
      {"missing signature", "stable", "rnosig",
       "releases/rnosig/linux-amd64/manifest.json: fetch signature: svn cat " + URL() +
           "/releases/rnosig/linux-amd64/manifest.json.sig: exit status 1: svn: ",
       "File not found: revision 1, path '/releases/rnosig/linux-amd64/manifest.json.sig'"},
      {"another key's signature", "stable", "rother",
       "releases/rother/linux-amd64/manifest.json: signature verification failed: ",
       "different key"},
      {"changed after signing", "stable", "rchanged",
       "releases/rchanged/linux-amd64/manifest.json: signature verification failed: release "
       "signature verification failed",
       ""},
      {"freshness apart", "apart", "",
       "channel and manifest disagree on release freshness: channel sequence=7 epoch=2, manifest "
       "sequence=8 epoch=2",
       ""},
      {"another release ID", "stable", "r9", "manifest release_id \"r8\" does not match requested \"r9\"", ""},
      {"another platform", "stable", "rbsd",
       "manifest platform \"openbsd-amd64\" does not match local \"linux-amd64\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->Channel = c.channel;
    base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), c.release);
    // An unexpected success leaves the whole test, so later cases do not run; a wrong message only
    // marks its own case.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text().substr(0, c.want_prefix.size()), c.want_prefix) << m.error().text();
    EXPECT_NE(m.error().text().find(c.want_inside), std::string::npos) << m.error().text();
  }
}

TEST_F(ReleaseE2E, OlderReleaseOnlyWhenAllowed) {
  // The host is at sequence 8 and r7 carries 7 with the same epoch 2, so the sequence alone makes
  // it a rollback. Resolving r7 still succeeds, because the refusal comes from checkFreshness.
  serverinstall::state::State st;
  st.installed_release = "r8";
  st.highest_sequence = 8;
  st.security_epoch = 2;
  base::Result<manifest::Manifest> r7 = runner_.ResolveManifest(base::Background(), "r7");
  ASSERT_TRUE(r7) << r7.error().text();
  const base::Error refused = runner_.checkFreshness(*r7, st, updater::Options{});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.is(serverinstall::state::ErrRollback));
  // Drops the signature line printed while resolving, so the comparison below sees only the
  // override notice.
  out_.str("");
  updater::Options allow;
  allow.AllowRollback = true;
  EXPECT_FALSE(runner_.checkFreshness(*r7, st, allow));
  // The override notice must repeat the refusal's own text, which is why the refused error is kept
  // from the first call.
  EXPECT_EQ(out_.str(), "[SECURITY] rollback explicitly allowed by operator: " + refused.text() + "\n");
}

TEST_F(ReleaseE2E, PlanOfTheFetchedRelease) {
  base::Result<std::unique_ptr<TempTree>> host = TempTree::Make("release-e2e-host-");
  ASSERT_TRUE(host);
  // sbin is only named, never created, so the binary has to be planned as ADD. etc exists and
  // already holds the logo with the manifest's bytes and mode 0644, which gives UNCHANGED.
  config_->SbinDir = (**host) / "sbin";
  config_->SysconfDir = (**host) / "etc";
  ASSERT_EQ(::mkdir(config_->SysconfDir.c_str(), 0755), 0);
  ASSERT_TRUE(base::testing::WriteText(config_->SysconfDir + "/logo@2x.png", Logo(), 0644));
  base::Result<manifest::Manifest> m = runner_.ResolveManifest(base::Background(), "");
  ASSERT_TRUE(m) << m.error().text();
  // An empty state stands for a host with nothing installed, hence "installed=-" and "(first
  // install)" in the plan.
  base::Result<updater::Plan> plan = runner_.BuildPlan(*m, serverinstall::state::State{});
  ASSERT_TRUE(plan) << plan.error().text();
  out_.str("");
  runner_.PrintPlan(*plan);
  EXPECT_EQ(out_.str(), "[UP] installed=- available=r8 svn_revision=1 (first install)\n"
                        "ADD " + config_->SbinDir + "/torvex-admin sha256=" +
                            base::Sha256Hex("admin r8").substr(0, 12) +
                            " owner=root group=root mode=0755\n"
                            "UNCHANGED " + config_->SysconfDir + "/logo@2x.png sha256=" +
                            base::Sha256Hex(Logo()).substr(0, 12) +
                            " owner=root group=root mode=0644\n");
}

TEST_F(ReleaseE2E, CatJoinsAndKeepsNamesWithAtSigns) {
  svnfetch::SVN svn = Fetcher();
  // Leading slashes on the path meet trailing slashes on the base URL, and the result must still
  // name /cat/v.
  base::Result<std::string> got = svn.Cat(base::Background(), "//cat/v");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "plain");
  got = svn.Cat(base::Background(), "cat/v@1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "at-sign name");
  // Here the text after the at-sign, "2x.png", is no revision at all, so an unescaped name would
  // be a syntax error to svn instead of the wrong file.
  got = svn.Cat(base::Background(), "releases/r8/linux-amd64/payload/logo@2x.png");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Logo());

  // The bare base URL is a directory.
  got = svn.Cat(base::Background(), "/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().substr(0, ("svn cat " + URL() + ": exit status 1: svn: ").size()),
            "svn cat " + URL() + ": exit status 1: svn: ")
      << got.error().text();
  EXPECT_NE(got.error().text().find("refers to a directory"), std::string::npos);

  // A missing file: svn's own message after the run's error.
  got = svn.Cat(base::Background(), "cat/missing");
  ASSERT_FALSE(got);
  const std::string head = "svn cat " + URL() + "/cat/missing: exit status 1: ";
  ASSERT_EQ(got.error().text().substr(0, head.size()), head) << got.error().text();
  // What remains after the fixed head is svn's own output, so it must start with "svn: " directly,
  // with nothing between.
  const std::string message = got.error().text().substr(head.size());
  EXPECT_EQ(message.substr(0, 5), "svn: ");
  EXPECT_NE(message.find("File not found: revision 1, path '/cat/missing'"), std::string::npos) << message;
}

class ReleaseSSH : public ReleaseE2E {
 protected:
  void SetUp() override {
    // The base set-up must run first: it fills config_, which the runner in the first SSH test
    // uses.
    ReleaseE2E::SetUp();
    base::Result<std::unique_ptr<TempTree>> dir = TempTree::Make("release-ssh-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    identity_ = (*dir_) / "id_ed25519";
    // The empty passphrase lets ssh use the key without a prompt.
    ASSERT_TRUE(Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "installer", "-f", identity_}));
    base::Result<SshdSetup> sshd =
        StartSshd(dir_->path(), repo_->root(), base::testing::ReadText(identity_ + ".pub"));
    ASSERT_TRUE(sshd) << sshd.error().text();
    sshd_ = std::move(*sshd);
    known_hosts_ = (*dir_) / "known_hosts";
    // known_hosts lists a host on a port other than 22 as "[host]:port"; a plain address would not
    // match this sshd.
    ASSERT_TRUE(base::testing::WriteText(
        known_hosts_, "[127.0.0.1]:" + std::to_string(sshd_.daemon->port()) + " " + sshd_.host_public_key + "\n"));
  }

  // The .invalid domain never resolves, so a fetch can only succeed if the host name and port set
  // here override the one in the URL.
  svnfetch::SVN Pinned() const {
    svnfetch::SVN svn;
    svn.Program = "svn";
    svn.RepoURL = "svn+ssh://releases.invalid/release";
    svn.SSHIdentityFile = identity_;
    svn.SSHKnownHosts = known_hosts_;
    svn.SSHHostName = "127.0.0.1";
    svn.SSHPort = sshd_.daemon->port();
    return svn;
  }

  std::unique_ptr<TempTree> dir_;
  std::string identity_;
  std::string known_hosts_;
  // Declared after dir_ and so destroyed before it, since sshd was set up inside that directory.
  SshdSetup sshd_;
};

TEST_F(ReleaseSSH, PinnedIdentityAndKnownHosts) {
  svnfetch::SVN svn = Pinned();
  base::Result<std::string> got = svn.Cat(base::Background(), "cat/v@1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "at-sign name");

  auto fetcher = std::make_shared<svnfetch::SVN>(svn);
  updater::Runner r = updater::NewRunner(config_, fetcher, nullptr, out_, in_);
  base::Result<manifest::Manifest> m = r.ResolveManifest(base::Background(), "");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->release_id, "r8");
}

TEST_F(ReleaseSSH, AnotherHostKeyFails) {
  const std::string other = (*dir_) / "other_host_key";
  ASSERT_TRUE(Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", other}));
  std::string line = base::testing::ReadText(other + ".pub");
  // Keeps the key type and the key itself, cutting at the second space, so no comment follows them
  // in the known_hosts line.
  line = line.substr(0, line.find(' ', line.find(' ') + 1));
  // The entry still names the right address and port but holds a different valid key, so the
  // failure is a mismatch and not an unknown host.
  ASSERT_TRUE(base::testing::WriteText(
      known_hosts_, "[127.0.0.1]:" + std::to_string(sshd_.daemon->port()) + " " + line + "\n"));
  base::Result<std::string> got = Pinned().Cat(base::Background(), "cat/v");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("Host key verification failed"), std::string::npos)
      << got.error().text();
}

TEST_F(ReleaseSSH, DefaultSettingsStartNoProcess) {
  const std::string marker = (*dir_) / "started";
  const std::string program = (*dir_) / "svn";
  ASSERT_TRUE(base::testing::WriteText(program, "#!/bin/sh\ntouch " + marker + "\n", 0755));
  svnfetch::SVN svn;
  svn.Program = program;
  svn.RepoURL = "svn+ssh://127.0.0.1/release";
  base::Result<std::string> got = svn.Cat(base::Background(), "channels/stable.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "SVN SSH transport requires a valid identity and pinned known_hosts profile");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace torvex::e2e
