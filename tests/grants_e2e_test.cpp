// Realm grants, settings and aliases through the built repository-control
// program: each change is committed to the service repository and reaches
// the views and the data authz file that a real svnserve applies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "base/files.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/repoworker/svn_testing.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using repoworker::testing::AuthorityRecords;

// Sends tickets to the control program and checks each change in several places: the printed
// result, the service repository's head and log, the clients' views, and whether a client can
// really commit to the data repository. The fixture writes realm, client and repository records
// into the working copy, commits them and renders the first data authz file. Tests then call
// Control with a Ticket and use Commits to probe the access that results. Comparing Youngest
// before and after a request shows whether it added a revision, which is how replays, refusals and
// settings that change nothing are told apart.
constexpr char kOther[] = "bbbbbbbb-1111-4222-8333-444444444444";
constexpr char kThird[] = "cccccccc-1111-4222-8333-444444444444";
constexpr char kOtherClient[] = "c0000001-1111-4222-8333-444444444444";
constexpr char kRepo[] = "e0000001-1111-4222-8333-444444444444";

class GrantsE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // Neither a skip nor a fatal failure in the base SetUp stops this one, so both are checked
    // before the working copy is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // The first realm owns the repository and the second is the grant recipient, each with an
    // alias; the third has none. The records exist only in the working copy until the commit
    // below.
    AuthorityRecords records(wc());
    records.Realm(kRealm, "owner-team");
    records.Realm(kOther, "other-team");
    records.Realm(kThird);
    records.Client(kClient, kRealm);
    records.Client(kOtherClient, kOther);
    records.Repository(kRepo, kRealm);
    const std::string data = dir_ + "/repos/" + kRepo;
    fs::create_directories(dir_ + "/repos");
    Tool("svnadmin", {"create", data});
    // Anonymous access is off and write is the ceiling for named users; the authz file then
    // decides who gets what. A grant or revoke therefore shows in Commits as soon as that file is
    // rewritten.
    WriteText(data + "/conf/svnserve.conf", "[general]\nanon-access = none\nauth-access = write\n"
                                            "authz-db = " + dir_ + "/repos-authz\n");
    // Takes the place of ssh for svn. The arguments svn appends, the host and a server command,
    // are dropped, and the user name comes from TVX_USER, so a test can act as a chosen client
    // without keys.
    WriteText(dir_ + "/tunnel",
              "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=\"$TVX_USER\" -r " + dir_ +
                  "/repos\n",
              0755);
    // With --force, add descends into directories that are already versioned and picks up the new
    // files under them.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});
    WriteConfig(dir_ + "/repos");
    // Any request starts with the working copy reconciled; a first grant
    // rebuild renders the data authz file for the records above.
    repoworker::ServicePublisher rebuild;
    // This runs after the commit, so the authz file is rendered from records that are already in
    // the service repository. RebuildGrantAuthority returns an error value, so false is success.
    rebuild.ServiceWC = wc();
    rebuild.DataAuthzFile = dir_ + "/repos-authz";
    rebuild.Runner = std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", wc());
    ASSERT_FALSE(rebuild.RebuildGrantAuthority(base::Background()));
  }

  // Tries a real write as the given client and reports whether it went through. Making a directory
  // by URL commits at once and needs no working copy. A success leaves a new revision in the data
  // repository, not in the service repository that Youngest reads.
  bool Commits(const std::string& client) {
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    // The option defines the tvx tunnel for this call only, which makes svn+tvx URLs start the
    // script above. The host part, "data", is never looked up, since the script ignores it.
    cmd.args = {"--non-interactive", "--config-dir", dir_ + "/svn-config", "--config-option",
                "config:tunnels:tvx=" + dir_ + "/tunnel", "mkdir", "-m", "by " + client,
                "svn+tvx://data/" + std::string(kRepo) + "/d-" + std::to_string(++n_)};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "TVX_USER=" + client};
    return RunCommand(cmd).status == 0;
  }
  // The output keeps svnlook's trailing newline: comparing two results works as is, but a literal
  // must end in "\n".
  std::string Youngest() { return Tool("svnlook", {"youngest", dir_ + "/svc-repo"}); }
  std::string LastLog() { return Tool("svnlook", {"log", dir_ + "/svc-repo"}); }

  // Counts attempts so that each one names a new directory, d-1, d-2 and so on. Reusing a name
  // would fail because the path exists and look like refused access.
  int n_ = 0;
};

TEST_F(GrantsE2E, GrantCommitsReachesTheRecipientAndReplays) {
  // The baseline: without it, the successful commit after the grant would not show that the grant
  // made the difference.
  EXPECT_FALSE(Commits(kOtherClient));
  const std::string payload = std::string(R"({"repo_id":")") + kRepo +
                              R"(","recipient_realm_id":")" + kOther + R"(","access":"rw"})";
  Outcome first = Control(Ticket("GRANT_ACCESS", payload));
  ASSERT_EQ(first.status, 0) << first.err;
  control::v1::Result r = ParseLine(first.out);
  ASSERT_EQ(r.status, "ok") << first.out;
  EXPECT_EQ(LastLog(), std::string("torvex: grant rw ") + kRepo + " to realm " + kOther + "\n");

  // The view belongs to the recipient's client, so this shows that the grant travelled beyond the
  // grant record itself.
  base::Result<clientview::View> view = clientview::Load(wc() + "/clients/" + kOtherClient + "/view.json");
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_EQ(view->repositories.size(), 1u);
  EXPECT_EQ(view->repositories[0].repo_id, kRepo);
  EXPECT_EQ(view->repositories[0].access, "rw");
  EXPECT_TRUE(Commits(kOtherClient));

  // The boundary is the data repository's head when "rw" was granted.
  repoworker::RealmGrantRecord g;
  ASSERT_FALSE(repoworker::decodeJSONFile(
      wc() + "/admin/grants/" + kRepo + "/" + kOther + ".json", g));
  // The refused first attempt left the data repository at revision 0, and the grant recorded that
  // head. The commit that succeeded just above came later, so it does not move the boundary.
  EXPECT_EQ(g.path_owner_cutoff_revision, 0);
  EXPECT_FALSE(g.path_owner_repository_uuid.empty());

  const std::string head = Youngest();
  // The same ticket again must be answered from the first run: equal output and an unchanged head
  // mean that nothing was granted twice.
  Outcome again = Control(Ticket("GRANT_ACCESS", payload));
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(Youngest(), head);

  // A different request needs its own id, otherwise it would collide with the grant ticket above.
  Outcome list = Control(Ticket("LIST_GRANT_RECIPIENTS", std::string(R"({"repo_id":")") + kRepo + "\"}",
                                "d0000002-1111-4222-8333-444444444444"));
  EXPECT_NE(list.out.find(R"("recipients":[{"realm_id":")" + std::string(kOther) +
                          R"(","alias":"other-team","access":"rw","state":"active"}])"),
            std::string::npos)
      << list.out;
}

TEST_F(GrantsE2E, RevokeWithoutSessionsTakesTheAccessAway) {
  const std::string grant = std::string(R"({"repo_id":")") + kRepo + R"(","recipient_realm_id":")" +
                            kOther + R"(","access":"rw"})";
  ASSERT_EQ(ParseLine(Control(Ticket("GRANT_ACCESS", grant)).out).status, "ok");
  // Proves that the access existed, so the failure after the revoke is caused by the revoke.
  ASSERT_TRUE(Commits(kOtherClient));
  Outcome revoke = Control(Ticket("REVOKE_ACCESS",
                                  std::string(R"({"repo_id":")") + kRepo +
                                      R"(","recipient_realm_id":")" + kOther + "\"}",
                                  "d0000003-1111-4222-8333-444444444444"));
  control::v1::Result r = ParseLine(revoke.out);
  ASSERT_EQ(r.status, "ok") << revoke.out << revoke.err;
  // A revoke result carries no access field, unlike the grant's "rw".
  EXPECT_EQ(r.result.text.find("access"), std::string::npos);
  EXPECT_FALSE(Commits(kOtherClient));
  EXPECT_EQ(LastLog(), std::string("torvex: revoke grant ") + kRepo + " from realm " + kOther + "\n");
}

// A live session of the recipient realm that never answers its signal: the
// barrier gives up, nothing changes, and the same ticket succeeds once the
// session is gone.
TEST_F(GrantsE2E, RevokeBehindALeaseThatNeverEndsCanBeRepeated) {
  const std::string grant = std::string(R"({"repo_id":")") + kRepo + R"(","recipient_realm_id":")" +
                            kOther + R"(","access":"rw"})";
  ASSERT_EQ(ParseLine(Control(Ticket("GRANT_ACCESS", grant)).out).status, "ok");
  const std::string id(32, 'a');
  const std::string lease = dir_ + "/act/sessions/session-" + id;
  fs::create_directories(lease);
  // The directories were created under the process umask, so the private mode is set explicitly on
  // both levels.
  ASSERT_EQ(::chmod((dir_ + "/act/sessions").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(lease.c_str(), 0700), 0);
  // The lease ties the session to the recipient's client and realm, which is what makes a revoke
  // for that realm wait for it.
  WriteText(lease + "/session.json",
            std::string(R"({"schema":"torvex.session-lease/v1","session_id":")") + id +
                R"(","operation_id":"d0000009-1111-4222-8333-444444444444","client_id":")" +
                kOtherClient + R"(","realm_id":")" + kOther +
                R"(","started_at":"2026-01-01T00:00:00Z"})",
            0600);
  ASSERT_EQ(::mkfifo((lease + "/revoke.fifo").c_str(), 0600), 0);
  base::Command holder;
  holder.path = "/bin/sh";
  // Opening the fifo for both reading and writing does not block, and it keeps a reader present so
  // that a writer can connect. Nothing ever reads from it. The second exec turns the shell into
  // sleep under the same process id, so one kill also closes the fifo.
  holder.args = {"-c", "exec 3<>revoke.fifo; exec sleep 120"};
  holder.dir = lease;
  base::Result<base::Process> held = holder.start(base::Background());
  ASSERT_TRUE(held) << held.error().text();

  // The ticket is kept in one string because the retry must send the same request id. That also
  // checks that the earlier refusal was not stored as the final answer.
  const std::string revoke = Ticket("REVOKE_ACCESS",
                                    std::string(R"({"repo_id":")") + kRepo +
                                        R"(","recipient_realm_id":")" + kOther + "\"}",
                                    "d0000007-1111-4222-8333-444444444444");
  control::v1::Result refused = ParseLine(Control(revoke).out);
  ASSERT_EQ(refused.status, "error");
  EXPECT_EQ(refused.error->code, "REALM_GRANT_REJECTED");
  // Only the fixed start of the message is compared; the detail after the colon is left open.
  EXPECT_TRUE(refused.error->message.starts_with(
      "policy unchanged: session shutdown not acknowledged: "))
      << refused.error->message;
  // The refusal has to leave the old policy working, not merely report an error.
  EXPECT_TRUE(Commits(kOtherClient));

  // Kill, reap, then remove the lease: when the ticket is repeated, neither the process nor its
  // session directory is left to wait for.
  ASSERT_FALSE(held->signal(SIGKILL));
  ASSERT_TRUE(held->wait());
  fs::remove_all(lease);
  control::v1::Result done = ParseLine(Control(revoke).out);
  ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
  EXPECT_FALSE(Commits(kOtherClient));
}

TEST_F(GrantsE2E, AliasReachesEveryViewOfTheRealmInOneCommit) {
  const std::string head = Youngest();
  Outcome claim = Control(Ticket("CLAIM_REALM_ALIAS", R"({"alias":" Second.Name "})",
                                 "d0000004-1111-4222-8333-444444444444"),
                          kClient);
  // The realm already has an alias: another one is refused.
  EXPECT_EQ(ParseLine(claim.out).error->code, "REALM_ALIAS_REJECTED");
  EXPECT_EQ(ParseLine(claim.out).error->message, "realm alias cannot be assigned");

  AuthorityRecords records(wc());
  // Overwrites the realm's record without the alias from SetUp, so that it can claim one. It is
  // committed at once, and the head read after that counts only what the claims add.
  records.Realm(kRealm);  // no alias yet
  Tool("svn", {"commit", "-q", "-m", "unnamed", wc()});
  const std::string before = Youngest();
  // The name already belongs to the other realm, so it is refused even though this realm now has
  // none.
  Outcome taken = Control(Ticket("CLAIM_REALM_ALIAS", R"({"alias":"other-team"})",
                                 "d0000005-1111-4222-8333-444444444444"));
  EXPECT_EQ(ParseLine(taken.out).error->code, "REALM_ALIAS_REJECTED");
  Outcome ok = Control(Ticket("CLAIM_REALM_ALIAS", R"({"alias":" Team.One "})",
                              "d0000006-1111-4222-8333-444444444444"));
  ASSERT_EQ(ParseLine(ok.out).status, "ok") << ok.out;
  // The alias is trimmed and lower-cased before it is stored: " Team.One " becomes "team.one", and
  // the log message uses that form too.
  EXPECT_NE(ok.out.find(R"("alias":"team.one")"), std::string::npos);
  // One revision covers both attempts: the refused claim added none, and the accepted one put the
  // realm and all its views into a single commit.
  EXPECT_EQ(std::stol(Youngest()), std::stol(before) + 1);
  EXPECT_EQ(LastLog(), "torvex: claim realm alias team.one\n");
  for (const char* client : {kClient, kReadOnlyClient}) {
    EXPECT_EQ(clientview::Load(wc() + "/clients/" + client + "/view.json")->realm_alias, "team.one");
  }
  // Another realm's view keeps its own alias.
  EXPECT_EQ(clientview::Load(wc() + "/clients/" + kOtherClient + "/view.json")->realm_alias,
            "other-team");
  EXPECT_EQ(Youngest(), std::to_string(std::stol(before) + 1) + "\n");
  (void)head;
}

TEST_F(GrantsE2E, SettingsAndLabels) {
  // The rows run in order against the same repository, so a row can depend on an earlier one: the
  // second repeats the first and must print the same value without a new commit.
  const struct {
    const char* type;
    const char* payload;
    const char* want;  // a piece of the printed line
    bool commits;
  } cases[] = {
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})", R"("visibility":"listed")", true},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})", R"("visibility":"listed")", false},
      {"GET_REALM_PUBLIC_BRANDING", "{}", R"("branding":{"leading_color":"#FF6A00"})", false},
      // The ticket carries the normalised form only.
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#A1B2C3"}})",
       R"("branding":{"leading_color":"#A1B2C3"})", true},
      {"SET_REPOSITORY_EDITING_POLICY",
       R"({"repo_id":"e0000001-1111-4222-8333-444444444444","policy":"free"})", R"("policy":"")", false},
      // "lock_required" installs lock hooks linked to the installed worker;
      // the unit tests cover it with a stand-in installer.
      {"RESOLVE_OWNER_LABELS",
       R"({"owner_ids":["c0000001-1111-4222-8333-444444444444","not-known-0000-0000"]})", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload);
    const std::string before = Youngest();
    // The counter fills the last digit of the id's first group, giving f0000000, f0000001 and so
    // on, so no row is taken for a replay of another. This form holds for up to ten rows.
    Outcome out = Control(Ticket(c.type, c.payload,
                                 "f000000" + std::to_string(n++) + "-1111-4222-8333-444444444444"));
    if (std::string(c.type) == "RESOLVE_OWNER_LABELS") {
      // The second id is refused by the ticket check; ask for the first only.
      out = Control(Ticket(c.type, R"({"owner_ids":["c0000001-1111-4222-8333-444444444444"]})",
                           "f0000099-1111-4222-8333-444444444444"));
      // The client id resolves to the alias of its realm, "other-team".
      EXPECT_NE(out.out.find(R"("labels":{"c0000001-1111-4222-8333-444444444444":"other-team"})"),
                std::string::npos)
          << out.out;
      continue;
    }
    EXPECT_NE(out.out.find(c.want), std::string::npos) << out.out << out.err;
    // Checks both directions: a row marked true must add a revision, and a row marked false must
    // leave the head alone.
    EXPECT_EQ(Youngest() != before, c.commits);
  }
  repoworker::repositoryRecord repo;
  ASSERT_FALSE(repoworker::decodeJSONFile(wc() + "/admin/repositories/" + kRepo + ".json", repo));
  // The policy "free" is stored as an empty string, which the record already held, and so that row
  // made no commit.
  EXPECT_EQ(repo.editing_policy, "");
}

}  // namespace
}  // namespace torvex::e2e
