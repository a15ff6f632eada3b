// mobile recover of the built torvex-admin on a real repository whose
// revisions carry request ids, and on ledger records the ledger wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "22222222-2222-4333-8444-555555555555";
constexpr const char* kPhotos = "d1000000-aaaa-4bbb-8ccc-000000000003";
// This repository belongs to the same realm as kPhotos but is left out of the device's view, so a
// recover for it has to fail on access and not on a missing record.
constexpr const char* kHidden = "d1000000-aaaa-4bbb-8ccc-000000000004";

// Pads a single digit so that the last group keeps its twelve characters: 7 becomes "07" after ten
// zeros. This holds for n from 0 to 99.
std::string Request(int n) {
  return "44444444-2222-4333-8444-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

// A dump of `count` revisions that change nothing.
std::string EmptyRevisions(int count) {
  std::string dump = "SVN-fs-dump-format-version: 2\n\n";
  for (int rev = 1; rev <= count; ++rev) {
    // The key length 7 counts "svn:log" and the value length 1 counts "x". The block is 28 bytes
    // long, and with no file content in a revision both length headers carry that same 28.
    const std::string props = "K 7\nsvn:log\nV 1\nx\nPROPS-END\n";
    dump += "Revision-number: " + std::to_string(rev) + "\nProp-content-length: " +
            std::to_string(props.size()) + "\nContent-length: " + std::to_string(props.size()) +
            "\n\n" + props + "\n";
  }
  return dump;
}

// Sets up one device, one repository with a findable request id and an empty private ledger. A
// test stores a record with Committing, runs Recover on it, then reads the result back through
// Stored and Audits.
class AdminMobileRecoverE2E : public AdminStateE2E {
 protected:
  void Prepare() override {
    repoworker::testing::AuthorityRecords records(wc());
    records.Repository(kPhotos, kRealm);
    records.Repository(kHidden, kRealm);
    records.WriteView(kDevice, kRealm, "normal", {repoworker::testing::ViewEntry(kPhotos)}, 3);
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "mobile device", wc()});
    const std::string repo = repos_ + "/" + kPhotos;
    Tool("svnadmin", {"create", repo});
    WriteText(dir_ + "/dump", EmptyRevisions(45));
    // svnadmin load takes the dump on standard input, hence the shell. The two paths travel as $1
    // and $2, so the shell never parses them, and "sh" only fills $0. With exec the status checked
    // below is that of svnadmin itself.
    base::Command load;
    load.path = "/bin/sh";
    load.args = {"-c", "exec /usr/bin/svnadmin load -q \"$1\" < \"$2\"", "sh", repo, dir_ + "/dump"};
    load.env = {"PATH=/usr/bin:/bin"};
    ASSERT_EQ(RunCommand(load).status, 0);
    // svnadmin setrevprop reads the value from a file and takes its whole content, so the id is
    // written without a line feed.
    WriteText(dir_ + "/request-id", Request(1));
    // Revision 42 lies inside the 45 loaded ones, with three more after it, so a recover that
    // looked only at the youngest revision would miss the id.
    Tool("svnadmin", {"setrevprop", repo, "-r", "42", "torvex:request-id", dir_ + "/request-id"});
    fs::create_directories(Ledger());
    // The mode is set explicitly because create_directories follows the umask, and recover refuses
    // a ledger directory that is open to the group.
    ASSERT_EQ(::chmod(Ledger().c_str(), 0700), 0);
  }
  void SetUp() override {
    AdminStateE2E::SetUp();
    // A fatal assertion or a skip in the base SetUp only returns from that function, so it has to
    // be checked here before going on with a half-made fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    ChownTree(dir_ + "/mobile", account_);
  }

  std::string Ledger() const { return dir_ + "/mobile/ledger"; }
  // A record as the upload leaves it before its commit, stored by the
  // ledger and handed to the state account.
  void Committing(const std::string& request_id, const std::string& repo = kPhotos,
                  bool no_changes = false) {
    mobileworker::Record r;
    r.operation = "UPLOAD_OBJECT";
    r.size = 5;
    r.request_id = request_id;
    r.client_id = kDevice;
    r.repo_id = repo;
    r.path = "mobile-uploads/a.jpg";
    r.payload_hash = std::string(64, 'b');
    r.state = std::string(mobileworker::kStateCommitting);
    r.recovery_fenced = true;
    r.no_changes = no_changes;
    // With no_changes set, recover reports this revision as the committed one. It differs from 42,
    // so the two ways of settling can be told apart in the output.
    r.before_revision = 17;
    mobileworker::Ledger ledger{Ledger()};
    ASSERT_FALSE(ledger.Put(r));
    // Put ran in the test process, so the files it made belong to that user. They must change
    // hands before the tool reads them as the state account.
    ChownTree(Ledger(), account_);
  }
  std::string Stored(const std::string& request_id) {
    return ReadText(Ledger() + "/" + request_id + ".json");
  }
  // Counts the audit files by name prefix. The hyphen after the id closes the match, and each
  // comparison adds 0 or 1.
  std::size_t Audits(const std::string& request_id) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(Ledger())) {
      n += e.path().filename().string().starts_with("recovery-" + request_id + "-");
    }
    return n;
  }
  Outcome Recover(const std::string& request_id, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"mobile", "recover", "--ledger", Ledger(), "--request-id",
                                     request_id};
    args.insert(args.end(), more.begin(), more.end());
    return AsState(args);
  }
};

// Each case uses its own request id, so the records and audits of all cases can share one ledger
// without affecting each other.
TEST_F(AdminMobileRecoverE2E, Settlements) {
  const std::vector<std::string> retry = {"--allow-retry", "--confirm-workers-stopped", "--reason",
                                          "sessions disabled, workers stopped"};
  struct Case {
    const char* name;
    std::string request_id;
    std::string repo;
    bool no_changes;
    std::vector<std::string> flags;
    int status;
    std::string out;  // a part of the printed record
    std::string err;
    std::size_t audits;
    std::string stored_state;
  };
  // A record settles as COMMITTED when a revision carries its id or when there was nothing to
  // commit, and as REJECTED when the operator allows a retry. The other cases must fail, leaving
  // the record in COMMITTING and writing no audit.
  const std::vector<Case> cases = {
      {"revision 42 carries the id", Request(1), kPhotos, false, {}, 0,
       R"("request_id":")" + Request(1) +
           R"(","client_id":")" + kDevice + R"(","repo_id":")" + kPhotos +
           R"(","path":"mobile-uploads/a.jpg","payload_hash":")" + std::string(64, 'b') +
           R"(","state":"COMMITTED","revision":42,"final_path":"mobile-uploads/a.jpg")",
       "", 1, "COMMITTED"},
      {"nothing to commit", Request(2), kPhotos, true, {}, 0,
       R"("state":"COMMITTED","revision":17,"final_path":"mobile-uploads/a.jpg")", "", 1,
       "COMMITTED"},
      {"undecided", Request(3), kPhotos, false, {}, 70, "",
       "mobile recovery: operation commit is not yet confirmed\n", 0, "COMMITTING"},
      {"retry allowed", Request(4), kPhotos, false, retry, 0,
       R"({"recovery_fenced":true,)", "", 1, "REJECTED"},
      {"reason with a line feed", Request(5), kPhotos, false,
       {"--allow-retry", "--confirm-workers-stopped", "--reason", "two\nlines"}, 70, "",
       "mobile recovery: a single-line operator reason is required (max 512 bytes)\n", 0,
       "COMMITTING"},
      {"view without the repository", Request(6), kHidden, false, retry, 70, "",
       "mobile recovery: mobile: access denied\n", 0, "COMMITTING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Committing(c.request_id, c.repo, c.no_changes);
    // Taken after Committing and before the run, so that a refusal can be shown to leave the
    // stored record unchanged to the byte.
    const std::string before = Stored(c.request_id);
    Outcome o = Recover(c.request_id, c.flags);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err, c.err);
    if (c.status == 0) {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
      EXPECT_EQ(o.out.back(), '\n');
      // The first line feed is also the last character, so the record is printed as exactly one
      // line.
      EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(Stored(c.request_id), before);
    }
    EXPECT_EQ(Audits(c.request_id), c.audits);
    // The stored file has a space after the colon, while the printed record is compact, so the two
    // need different search strings.
    EXPECT_NE(Stored(c.request_id).find("\"state\": \"" + c.stored_state + "\""),
              std::string::npos)
        << Stored(c.request_id);
  }
  // The rejected record is fenced with no revision; the audit keeps the
  // reason.
  const std::string rejected = Stored(Request(4));
  EXPECT_NE(rejected.find("\"recovery_fenced\": true"), std::string::npos) << rejected;
  EXPECT_EQ(rejected.find("\"revision\""), std::string::npos) << rejected;
  // The table already required exactly one audit for this request, so the check in this loop does
  // run.
  for (const auto& e : fs::directory_iterator(Ledger())) {
    if (!e.path().filename().string().starts_with("recovery-" + Request(4) + "-")) continue;
    EXPECT_NE(ReadText(e.path()).find(R"("Reason": "sessions disabled, workers stopped")"),
              std::string::npos);
  }
  // A settled record is final: again, even with a retry allowed, the same.
  Outcome again = Recover(Request(1), retry);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(R"("state":"COMMITTED","revision":42)"), std::string::npos);
  // The count is still one: repeating a recover on a settled record adds no second audit.
  EXPECT_EQ(Audits(Request(1)), 1u);

  // The digits are valid hexadecimal but in upper case, and the canonical form is lower case.
  Outcome upper = Recover("44444444-2222-4333-8444-0000000000AA");
  EXPECT_EQ(upper.status, 70);
  EXPECT_EQ(upper.err, "mobile recovery: canonical request UUID required\n");
}

TEST_F(AdminMobileRecoverE2E, UsageAndLedgerChecks) {
  Committing(Request(7));
  // The three retry flags go together. Leaving out the reason here, or the confirmation in the
  // next call, is a usage error and not a refused recovery.
  EXPECT_EQ(Recover(Request(7), {"--allow-retry", "--confirm-workers-stopped"}).status, 64);
  EXPECT_EQ(Recover(Request(7), {"--allow-retry", "--reason", "why"}).status, 64);
  // An empty id is treated like a missing one and prints the usage text.
  Outcome usage = Recover("");
  EXPECT_EQ(usage.status, 64);
  EXPECT_TRUE(usage.err.starts_with(
      "usage: torvex-admin [-config path] mobile recover --request-id UUID [--allow-retry "
      "--confirm-workers-stopped --reason TEXT]\n"))
      << usage.err;

  ASSERT_EQ(::chmod(Ledger().c_str(), 0750), 0);
  Outcome open = Recover(Request(7));
  EXPECT_EQ(open.status, 78);
  EXPECT_EQ(open.err,
            "mobile ledger: run as the owner of the private ledger directory (normally doas -u "
            "_torvex-state); no symlink allowed\n");
  ASSERT_EQ(::chmod(Ledger().c_str(), 0700), 0);
  const std::string link = dir_ + "/mobile/link";
  fs::create_symlink(Ledger(), link);
  // lchown changes the link itself and not its target. The directory behind it is private again
  // and the link has the right owner, so only its being a link is left to refuse.
  ASSERT_EQ(::lchown(link.c_str(), account_.uid, account_.gid), 0);
  Outcome linked = AsState({"mobile", "recover", "--ledger", link, "--request-id", Request(7)});
  EXPECT_EQ(linked.status, 78);
  EXPECT_EQ(linked.err, open.err);

  // While another holds the request's lock the settlement is refused at once.
  {
    // The lock file is named by the SHA-256 of the request id, and the test has to build the same
    // name or it would hold a lock that nobody asks for.
    const std::string lock = Ledger() + "/" + base::Sha256Hex(Request(7)) + ".lock";
    WriteText(lock, "", 0600);
    // The state account owns the lock file, so the holder's lock, not file permissions, is what
    // stands in the way.
    ASSERT_EQ(::chown(lock.c_str(), account_.uid, account_.gid), 0);
    std::optional<base::Process> holder = HoldFileLock(lock);
    ASSERT_TRUE(holder);
    Outcome busy = Recover(Request(7));
    Stop(*holder, "flock holding the request lock");
    EXPECT_EQ(busy.status, 70);
    EXPECT_TRUE(busy.err.starts_with("mobile recovery: operation busy or lock unavailable: "))
        << busy.err;
  }
  // None of the refusals above, from usage to the busy lock, may leave an audit behind.
  EXPECT_EQ(Audits(Request(7)), 0u);
}

// Root does not settle a ledger it does not own.
TEST_F(AdminMobileRecoverE2E, RootIsRefusedAnotherAccountsLedger) {
  Committing(Request(8));
  // The full command line is built here because Recover would switch to the state account. Root
  // could read the directory despite its 0700 mode, so the refusal has to come from comparing
  // owners.
  std::vector<std::string> argv = {admin_, "-config", "/etc/torvex/server.json", "mobile",
                                   "recover", "--ledger", Ledger(), "--request-id", Request(8)};
  Outcome o = RunInNamespace(argv);
  EXPECT_EQ(o.status, 78) << o.err;
  EXPECT_TRUE(o.err.starts_with("mobile ledger: run as the owner")) << o.err;
}

}  // namespace
}  // namespace torvex::e2e
