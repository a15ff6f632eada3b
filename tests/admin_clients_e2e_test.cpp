// client revoke and client revoke-realm of the built torvex-admin as the
// state account, against clients published by the activation manager into
// the real service repository.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Publishes two clients of one realm, revokes them through the built admin tool and checks the
// places a revocation has to reach: authorized_keys, the access svnserve grants, the lease pipe of
// a live session and the revision count of the service repository. The first fixture prepares
// keys, a repository and its authz file, and plays the session itself by holding the pipe. The
// second adds a real sshd, so that logins and running sessions show the effect from the client's
// side. Two tests break the command on purpose, after its commit and in the middle of a realm, to
// pin down what it reports and how a repeat finishes.
constexpr const char* kFirst = "c1000000-0000-4000-8000-000000000001";
constexpr const char* kSecond = "c2000000-0000-4000-8000-000000000002";
constexpr const char* kRepo = "d1000000-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

class AdminClientsE2E : public AdminStateE2E {
 protected:
  void Prepare() override {
    // The tests take index 0 as kFirst's key and index 1 as kSecond's, so the order of this list
    // matters. The text is cut at its last space, which drops the trailing comment field:
    // "ssh-ed25519 AAAA 1" is kept as "ssh-ed25519 AAAA" and is found in authorized_keys whatever
    // follows the key there.
    for (const activation::testing::Key& key : PublishClients({kFirst, kSecond})) {
      private_keys_.push_back(key.private_path);
      keys_text_.push_back(key.public_text.substr(0, key.public_text.rfind(' ')));
    }
    // The tests index both vectors without a check of their own, so a short list has to stop the
    // setup here.
    ASSERT_EQ(keys_text_.size(), 2u);
    // A repository of the realm, served by svnserve under the data authz file.
    repoworker::testing::AuthorityRecords(wc()).Repository(kRepo, kRealm);
    // svnadmin create writes a default conf/svnserve.conf, so the file naming the authz file can
    // only be put in place afterwards.
    Tool("svnadmin", {"create", repos_ + "/" + kRepo});
    WriteText(repos_ + "/" + kRepo + "/conf/svnserve.conf",
              repoworker::svnserveConf(dir_ + "/repos-authz"));
    // The rebuild follows the repository record written above, because kRepo must be known before
    // access to it can be derived.
    RebuildDataAuthz();
    // With --force, svn add walks a directory that is already versioned and schedules only what is
    // new below it.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "repository", wc()});
  }
  Outcome ListAs(const std::string& client) {
    return SvnAs(client, {"ls", "svn+tvx://host/" + std::string(kRepo)});
  }
  std::string AuthorizedKeys() { return ReadText(dir_ + "/act/authorized_keys"); }
  // A live session of `client`: its lease with the revocation pipe held
  // open here.
  base::Fd Lease(const std::string& client) {
    // The session id is fixed, so one test can hold only one such lease: a second call would fail
    // at mkfifo because the pipe exists.
    const std::string dir = dir_ + "/act/sessions/session-" + kSession;
    fs::create_directories(dir);
    WriteText(dir + "/session.json",
              R"({"schema": "torvex.session-lease/v1", "session_id": ")" + std::string(kSession) +
                  R"(", "operation_id": "00000001-0000-4000-8000-000000000001", "client_id": ")" +
                  client + R"(", "realm_id": ")" + kRealm +
                  R"(", "started_at": "2026-01-02T03:04:05Z", "pid": 4})",
              0600);
    // EXPECT is used in place of ASSERT because ASSERT returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(::mkfifo((dir + "/revoke.fifo").c_str(), 0600), 0);
    // create_directories leaves the mode to the umask, so both levels are narrowed to the owner
    // explicitly.
    for (const std::string& p : {dir_ + "/act/sessions", dir}) ::chmod(p.c_str(), 0700);
    HandOver();
    // On Linux, opening a FIFO with O_RDWR does not wait for a peer, and it leaves a reader in
    // place, so a writer that opens it without blocking is not turned away. O_NONBLOCK makes a
    // later read fail at once if no byte came, where the test would otherwise hang.
    base::Result<base::Fd> pipe = base::OpenFile(dir + "/revoke.fifo", O_RDWR | O_NONBLOCK);
    EXPECT_TRUE(pipe) << pipe.error().text();
    return pipe ? std::move(*pipe) : base::Fd();
  }

  // Both vectors run parallel, in the order in which Prepare published the clients.
  std::vector<std::string> keys_text_;
  std::vector<std::string> private_keys_;
};

// The same clients logging in through a real sshd whose keys are the
// rendered authorized_keys, their sessions run by the built client entry.
class AdminClientsSshdE2E : public AdminClientsE2E {
 protected:
  // StrictModes refuses an authorized_keys file below the sticky /tmp.
  AdminClientsSshdE2E() { fixture_parent_ = "/var/lib"; }
  // A fatal failure in the base setup returns only from that function, so it is checked before
  // going on. The entry program is staged before sshd starts, since logins run it.
  void SetUp() override {
    AdminClientsE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(base::testing::StageProgram(TORVEX_CLIENT_ENTRY_PATH, dir_ + "/libexec",
                                            "torvex-client-entry"));
    sshd_.emplace(dir_, ClientLoginsSshdConfig(dir_));
    ASSERT_TRUE(sshd_->running());
  }
  // sshd stops first, so that no daemon is still using the directory when the base fixture tears
  // down.
  void TearDown() override {
    sshd_.reset();
    AdminClientsE2E::TearDown();
  }
  // Counts one directory entry per live session; a directory that cannot be read counts as zero.
  std::size_t Leases() const {
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir_ + "/act/sessions");
    return entries ? entries->size() : 0;
  }

  // Optional because it can be built only once dir_ is populated; after a skipped setup it stays
  // empty and the reset in TearDown does nothing.
  std::optional<Sshd> sshd_;
};

TEST_F(AdminClientsE2E, RevokesOneClientThenTheRestOfItsRealm) {
  // Key and access are both shown to work first, so their absence later can be put down to the
  // revocation.
  ASSERT_NE(AuthorizedKeys().find(keys_text_[0]), std::string::npos);
  ASSERT_EQ(ListAs(kFirst).status, 0) << ListAs(kFirst).err;
  base::Fd pipe = Lease(kFirst);

  Outcome missing = AsState({"client", "revoke", "--client-id", kFirst});
  EXPECT_EQ(missing.status, 75);
  EXPECT_EQ(missing.err,
            "torvex-admin client revoke: revoke reason must be 1..200 characters "
            "on one line\n");

  // Read after the refused call, so the difference of one below belongs to the successful
  // revocation alone.
  const std::string head = Tool("svnlook", {"youngest", dir_ + "/svc-repo"});
  Outcome revoked = AsState({"client", "revoke", "--client-id", kFirst, "--reason", "stolen"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // The whole line is compared, including key order. With the youngest revision at 7 the result
  // must say 8; stol stops at a newline after the digits.
  EXPECT_EQ(revoked.out, "{\"client_id\":\"" + std::string(kFirst) +
                             "\",\"schema\":\"torvex.admin-client-result/v1\","
                             "\"service_revision\":" +
                             std::to_string(std::stol(head) + 1) + ",\"status\":\"revoked\"}\n");
  EXPECT_EQ(AuthorizedKeys().find(keys_text_[0]), std::string::npos);
  EXPECT_NE(AuthorizedKeys().find(keys_text_[1]), std::string::npos);
  // svnserve no longer lets the revoked client in; the other one still.
  EXPECT_NE(ListAs(kFirst).status, 0);
  EXPECT_EQ(ListAs(kSecond).status, 0);
  char byte = 0;
  // The byte is already in the pipe because the command has finished. Had none been written, the
  // read would return -1 and byte would keep its 0.
  EXPECT_EQ(::read(pipe.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'R');

  // Another spelling of the realm id still names the realm's records.
  std::string upper = kRealm;
  // The cast to unsigned char is required because toupper is undefined for negative values; digits
  // and hyphens pass unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Outcome realm = AsState({"client", "revoke-realm", "--realm-id", upper, "--reason", "gone"});
  ASSERT_EQ(realm.status, 0) << realm.err;
  // Only kSecond is listed, since kFirst was revoked before. The realm id comes back in the
  // spelling that was given.
  EXPECT_EQ(realm.out, "{\"client_ids\":[\"" + std::string(kSecond) + "\"],\"realm_id\":\"" +
                           upper +
                           "\",\"schema\":\"torvex.admin-client-result/v1\",\"status\":"
                           "\"revoked\"}\n");
  EXPECT_EQ(AuthorizedKeys().find(keys_text_[1]), std::string::npos);

  // A realm with no client left to revoke is a success, and the list is then null, not an empty
  // array.
  Outcome none = AsState({"client", "revoke-realm", "--realm-id", kRealm, "--reason", "gone"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("{\"client_ids\":null,"), std::string::npos) << none.out;
}

TEST_F(AdminClientsE2E, AWriterCompletionThatFailsAfterTheRevocationSaysItWasDone) {
  // svn that, once the revocation is committed, leaves the gate unable to
  // take the writer's marker back.
  const std::string wrapper = dir_ + "/libexec/svn";
  // A failing svn keeps its own exit status. After a successful commit the marker directory loses
  // its write bit, so the state account can no longer remove an entry from it, though the commit
  // itself stands.
  WriteText(wrapper,
            "#!/bin/sh\n/usr/bin/svn \"$@\" || exit $?\n"
            "[ \"$1\" = commit ] && chmod 0500 " +
                dir_ + "/act/capacity-active-writers\nexit 0\n",
            0755);
  std::string config = ReadText(dir_ + "/etc/server.json");
  const std::string from = "\"svn_binary\": \"/usr/bin/svn\"";
  // If the config ever spells this member differently, find yields npos and replace throws, so the
  // test cannot quietly run with the real svn.
  config.replace(config.find(from), from.size(), "\"svn_binary\": \"" + wrapper + "\"");
  WriteText(dir_ + "/etc/server.json", config, 0644);

  Outcome run = AsState({"client", "revoke", "--client-id", kFirst, "--reason", "stolen"});
  ::chmod((dir_ + "/act/capacity-active-writers").c_str(), 0700);
  // The exit status reports the failed completion, while stdout still carries the result and
  // stderr adds the command's own status 0. A caller can thus tell that the revocation took
  // effect.
  EXPECT_EQ(run.status, 75);
  EXPECT_TRUE(run.out.starts_with("{\"client_id\":\"" + std::string(kFirst))) << run.out;
  EXPECT_TRUE(run.err.starts_with("server capacity write stop: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(" (the command completed with status 0)\n")) << run.err;
  EXPECT_EQ(AuthorizedKeys().find(keys_text_[0]), std::string::npos);
}

TEST_F(AdminClientsE2E, ARealmRevocationKilledInItsSecondCommitIsFinishedByTheSameReason) {
  ReplaceInConfig("\"svn_binary\": \"/usr/bin/svn\"",
                  "\"svn_binary\": \"" + BlockingWrapper("svn", "commit", 2) + "\"");
  // One commit is made per client. From revision 7, the kill leaves 8 with kFirst revoked and
  // kSecond pending, and the repeat ends at 9.
  const long head = std::stol(Tool("svnlook", {"youngest", dir_ + "/svc-repo"}));
  AsStateKilledWhenPaused({"client", "revoke-realm", "--realm-id", kRealm, "--reason", "gone"});
  EXPECT_EQ(std::stol(Tool("svnlook", {"youngest", dir_ + "/svc-repo"})), head + 1);
  // Both keys left the access files before the first revocation.
  EXPECT_EQ(AuthorizedKeys().find(keys_text_[0]), std::string::npos);
  EXPECT_EQ(AuthorizedKeys().find(keys_text_[1]), std::string::npos);

  // The interrupted revocation of kSecond is bound to its first reason, so another reason is
  // refused. kFirst is not named, being already revoked.
  Outcome other = AsState({"client", "revoke-realm", "--realm-id", kRealm, "--reason", "other"});
  EXPECT_EQ(other.status, 75);
  EXPECT_EQ(other.err, "torvex-admin client revoke-realm: client " + std::string(kSecond) +
                           " is not revocable from its current state\n");

  Outcome same = AsState({"client", "revoke-realm", "--realm-id", kRealm, "--reason", "gone"});
  ASSERT_EQ(same.status, 0) << same.err;
  // The repeat reports only the client it finished itself.
  EXPECT_NE(same.out.find("{\"client_ids\":[\"" + std::string(kSecond) + "\"],"), std::string::npos)
      << same.out;
  EXPECT_EQ(std::stol(Tool("svnlook", {"youngest", dir_ + "/svc-repo"})), head + 2);
}

TEST_F(AdminClientsSshdE2E, TheRevokedKeyIsRefusedAndItsLiveSessionEnded) {
  HeldSession session(*sshd_, private_keys_[0], "_torvex-data", dir_ + "/session-err");
  ASSERT_TRUE(session.greeted()) << session.err();
  HeldSession sibling(*sshd_, private_keys_[1], "_torvex-data");
  ASSERT_TRUE(sibling.greeted());
  ASSERT_EQ(Leases(), 2u);

  Outcome revoked = AsState({"client", "revoke", "--client-id", kFirst, "--reason", "stolen"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // The session's entry read the "R" of its lease and ended it.
  EXPECT_EQ(session.Wait(), 143);
  const std::string ended = session.err();
  EXPECT_TRUE(ended.starts_with("torvex-client-entry session: TORVEX-SESSION-ENDED: revoked\n") ||
              ended.starts_with("torvex-client-entry session: TORVEX-SESSION-ENDED: not-allowed\n"))
      << ended;
  // The ended session has also removed its lease directory; the one left is the sibling's.
  EXPECT_EQ(Leases(), 1u);
  Outcome again = sshd_->Login(private_keys_[0], "_torvex-data", "svnserve -t");
  // ssh uses 255 for its own failures, so this status means that the login was refused. For the
  // sibling any other value is enough, as svnserve's own status is not what is tested.
  EXPECT_EQ(again.status, 255);
  EXPECT_NE(again.err.find("Permission denied (publickey)"), std::string::npos) << again.err;
  // The other client of the realm still logs in, and its session went on.
  EXPECT_NE(sshd_->Login(private_keys_[1], "_torvex-data", "svnserve -t").status, 255);
  // Any ending but SIGTERM shows that the sibling was not ended by the revocation.
  EXPECT_NE(sibling.Finish(), 143);
  EXPECT_EQ(Leases(), 0u);
}

}  // namespace
}  // namespace torvex::e2e
