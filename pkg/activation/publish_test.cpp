/*
 * Runs Manager::Publish against a real svn repository and working copy owned by the Server
 * fixture. A test stages a grant, records its proof, publishes it, and then compares three places
 * that must agree: the committed files, the stored activation record and the rendered access
 * files. Failures are provoked with a runner that fails a chosen svn call, a rejecting hook or
 * conflicting files, to show that a refused publication leaves no commit and can be retried. The
 * last two tests check the helpers that clean svn output and read a revision from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::activation {
namespace {

using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::Stored;
using testing::WriteFile;

// Expiry for the grants that tests build by hand through Server::Grant; Publish refuses a grant
// whose expiry is the zero time.
const base::Time kLater = testing::Later();

// GoogleTest builds a new fixture for every test, so each starts with its own server at revision 0
// and may reuse the same client numbers.
class PublishTest : public ::testing::Test {
 protected:
  Server server{true};
  base::Context ctx = base::Background();

  // Returns a grant that is ready for Publish, which needs both a staged record and a recorded
  // proof. The realm defaults to number 1, so clients made without r share a realm.
  onboarding::ActivationGrant Proved(const Manager& m, int n, int r = 1) {
    return testing::StageClient(server, m, n, r, true);
  }

  // Because --no-ignore also lists ignored files, an empty result means the working copy has no
  // local change, no scheduled addition and no stray file.
  std::string Status() {
    return repoworker::testing::RunTool(repoworker::testing::kSvn,
                                        {"status", "--no-ignore", "--", server.wc()})
        .output;
  }
};

TEST_F(PublishTest, CommitsTheClientsRecordsAndActivates) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant g = Proved(m, 1);
  base::Result<std::int64_t> rev = m.Publish(ctx, g);
  ASSERT_TRUE(rev) << rev.error().text();
  EXPECT_EQ(*rev, server.Head());
  const std::string c = g.ClientID;
  // One revision must hold the whole publication. The audit file is named after the operation, the
  // others after the client or realm, and missing parent directories are added along with them.
  EXPECT_EQ(server.Changed(*rev), "A   admin/\nA   admin/audit/\nA   admin/audit/" + g.OperationID +
                                      ".json\nA   admin/clients/\nA   admin/clients/" + c +
                                      ".json\nA   admin/realms/\nA   admin/realms/" + g.RealmID +
                                      ".json\nA   clients/\nA   clients/" + c + "/\nA   clients/" +
                                      c + "/view.json\nA   format.json\n");

  Record r = Stored(m, g);
  EXPECT_EQ(r.state, "active");
  EXPECT_EQ(r.activated_at, FixedNow());
  EXPECT_EQ(r.service_revision, *rev);
  // The rendered authz section gives the client read access, and nothing more, to its own
  // directory.
  EXPECT_NE(ReadFile(server.config.AuthzFile).find("[/clients/" + c + "]\n" + c + " = r\n"),
            std::string::npos);

  base::Result<clientview::View> view = clientview::Decode(server.Committed("clients/" + c + "/view.json"));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->generation, 1);
  EXPECT_EQ(view->server_display_name, "Files of Example");
  // The grant names no repositories, yet the publication succeeds and the view still lets the
  // client create some.
  EXPECT_TRUE(view->repositories.empty());
  EXPECT_TRUE(view->CanCreateRepositories());
  const std::string view_text = server.Committed("clients/" + c + "/view.json");
  // These checks read the raw text because decoding would hide the difference: an empty list has
  // to be written as [] and not as null or left out.
  EXPECT_NE(view_text.find("\"active_operations\": []"), std::string::npos);
  EXPECT_LT(view_text.find("\"active_operations\""), view_text.find("\"client_id\""));
  const std::string client_text = server.Committed("admin/clients/" + c + ".json");
  EXPECT_NE(client_text.find("\"state\": \"active\""), std::string::npos);
  // An empty kind is still written as a member instead of being dropped.
  EXPECT_NE(client_text.find("\"kind\": \"\""), std::string::npos);
  EXPECT_NE(server.Committed("admin/realms/" + g.RealmID + ".json")
                .find("\"created_at\": \"2030-01-02T03:04:05Z\""),
            std::string::npos);
  EXPECT_NE(server.Committed("format.json").find("\"format_version\": 1"), std::string::npos);

  // Again: the stored revision, no commit.
  EXPECT_EQ(*m.Publish(ctx, g), *rev);
  // An unchanged head together with a clean status shows that repeating a finished publication has
  // no effect on the repository.
  EXPECT_EQ(server.Head(), *rev);
  EXPECT_EQ(Status(), "");
}

// A realm file that already exists is reused, not rewritten, and what it holds flows into the next
// client's view.
TEST_F(PublishTest, SecondClientKeepsTheRealmAndTakesItsAlias) {
  Manager m = server.NewManager();
  ASSERT_TRUE(m.Publish(ctx, Proved(m, 1)));
  const std::string realm_rel = "admin/realms/" + Id(1, 'r') + ".json";
  std::string realm = ReadFile(server.wc() + "/" + realm_rel);
  // The file ends with a newline and a closing brace, so the position one before the last brace is
  // that newline. Inserting there puts the comma directly after the last member and keeps the JSON
  // valid.
  realm.insert(realm.rfind('}') - 1, ",\n  \"alias\": \"acme\"");
  WriteFile(server.wc() + "/" + realm_rel, realm);
  ASSERT_EQ(repoworker::testing::RunTool(repoworker::testing::kSvn,
                                         {"commit", "-m", "torvex: alias", "--", server.wc()})
                .exit_code,
            0);
  onboarding::ActivationGrant second = Proved(m, 2);
  base::Result<std::int64_t> rev = m.Publish(ctx, second);
  ASSERT_TRUE(rev) << rev.error().text();
  // The second publication must leave the realm file out of its commit, otherwise the alias added
  // by hand could be overwritten.
  EXPECT_EQ(server.Changed(*rev).find("realms"), std::string::npos);
  base::Result<clientview::View> view =
      clientview::Decode(server.Committed("clients/" + second.ClientID + "/view.json"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->realm_alias, "acme");
}

// The first "info" call fails, which comes after the commit but before the record is activated.
// This is the gap a retry has to bridge.
TEST_F(PublishTest, ResumesAfterTheCommitWithoutASecondOne) {
  auto failing = std::make_shared<testing::FailingRunner>("info", 1);
  Manager m = server.NewManager(failing);
  onboarding::ActivationGrant g = Proved(m, 1);
  base::Result<std::int64_t> first = m.Publish(ctx, g);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text().rfind("svn info service activation: exit status 1: injected failure", 0), 0u)
      << first.error().text();
  // A head of at least 1 proves that the commit landed although Publish reported an error, while
  // the record below is still staged.
  const long head = server.Head();
  EXPECT_GE(head, 1);
  EXPECT_EQ(Stored(m, g).state, "staged");

  failing->Disarm();
  base::Result<std::int64_t> again = m.Publish(ctx, g);
  ASSERT_TRUE(again) << again.error().text();
  // The retry finds its files already committed, so it returns the existing revision and only
  // finishes the activation.
  EXPECT_EQ(*again, head);
  EXPECT_EQ(server.Head(), head);
  EXPECT_EQ(Stored(m, g).state, "active");
}

// The commit is rejected by the repository itself, after the new files have been written and
// scheduled for addition, so Publish has to undo both.
TEST_F(PublishTest, RefusedCommitRollsThePathsBack) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant g = Proved(m, 1);
  const std::string hook = server.repo() + "/hooks/pre-commit";
  WriteFile(hook, "#!/bin/sh\necho 'no commits today' >&2\nexit 1\n", 0755);
  base::Result<std::int64_t> rev = m.Publish(ctx, g);
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().text().rfind("svn commit service activation: ", 0), 0u);
  // The hook's words come after svn's list of additions, past the 512 bytes kept.
  EXPECT_LE(rev.error().text().size(), 600u);
  EXPECT_EQ(Status(), "");
  // Reverting an addition in svn normally leaves the files on disk, so the directory is checked
  // separately from the status.
  EXPECT_FALSE(std::filesystem::exists(server.wc() + "/admin"));
  EXPECT_EQ(server.Head(), 0);
  EXPECT_EQ(Stored(m, g).state, "staged");

  std::filesystem::remove(hook);
  // The same grant goes through once the hook is gone, which shows the rollback left nothing that
  // blocks a retry.
  EXPECT_TRUE(m.Publish(ctx, g));
}

// Each case commits one unacceptable file, expects Publish to stop with the exact message, and
// checks that neither the head nor the file has changed.
TEST_F(PublishTest, RealmAndFormatFilesInTheWay) {
  const std::string realm_path = server.wc() + "/admin/realms/" + Id(1, 'r') + ".json";
  const std::string realm_head = R"({"schema": "torvex.realm/v1", "realm_id": ")";
  // A wrong realm_id, a state other than active and a missing created_at all share this message;
  // an undeclared member is reported by the JSON decoder instead.
  const std::string conflict = "service realm file " + realm_path + " conflicts with approved realm";
  const std::string format_path = server.wc() + "/format.json";
  const struct {
    const char* name;
    std::string realm;   // empty: none
    std::string format;  // empty: none
    std::string message;
  } cases[] = {
      {"other realm", realm_head + Id(2, 'r') + R"(", "state": "active", "created_at": "2030-01-01T00:00:00Z"})", "", conflict},
      {"not active", realm_head + Id(1, 'r') + R"(", "state": "removed", "created_at": "2030-01-01T00:00:00Z"})", "", conflict},
      {"no creation time", realm_head + Id(1, 'r') + R"(", "state": "active"})", "", conflict},
      {"undeclared member", realm_head + Id(1, 'r') + R"(", "state": "active", "created_at": "2030-01-01T00:00:00Z", "x": 1})", "",
       "json: unknown field \"x\""},
      {"format with a third member", "",
       R"({"schema": "torvex.service-repository/v1", "format_version": 1, "x": 1})",
       "service bootstrap file " + format_path + " conflicts with expected torvex.service-repository/v1"},
      {"format not JSON", "", "{", "service bootstrap file " + format_path +
                                       " conflicts with schema \"torvex.service-repository/v1\""},
  };
  Manager m = server.NewManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only committed files survive the reconcile before the publication.
    if (!c.realm.empty()) WriteFile(realm_path, c.realm);
    if (!c.format.empty()) WriteFile(format_path, c.format);
    // With --force svn descends into directories that are already versioned and adds what is new
    // there. The two format cases write nothing under admin and rely on the directory that the
    // realm cases before them committed.
    ASSERT_EQ(repoworker::testing::RunTool(repoworker::testing::kSvn,
                                           {"add", "--force", "--parents", "--", server.wc() + "/admin",
                                            server.wc()})
                  .exit_code,
              0);
    ASSERT_EQ(repoworker::testing::RunTool(repoworker::testing::kSvn,
                                           {"commit", "-m", "torvex: set up", "--", server.wc()})
                  .exit_code,
              0);
    const long head = server.Head();
    // Static so that the count survives the loop body: the six cases use clients 1 to 6, each with
    // a record of its own.
    static int n = 0;
    onboarding::ActivationGrant g = Proved(m, ++n);
    base::Result<std::int64_t> rev = m.Publish(ctx, g);
    ASSERT_FALSE(rev);
    EXPECT_EQ(rev.error().text(), c.message);
    EXPECT_EQ(server.Head(), head);
    EXPECT_EQ(ReadFile(c.realm.empty() ? format_path : realm_path), c.realm.empty() ? c.format : c.realm);
    std::filesystem::remove(realm_path);
    std::filesystem::remove(format_path);
    // Both paths are removed whichever one the case planted. The removal of the absent one fails,
    // so the result is ignored, and the commit that follows gives the next case a clean start.
    for (const std::string& path : {realm_path, format_path}) {
      (void)repoworker::testing::RunTool(repoworker::testing::kSvn, {"rm", "--force", "--", path});
    }
    (void)repoworker::testing::RunTool(repoworker::testing::kSvn,
                                       {"commit", "-m", "torvex: tidy", "--", server.wc()});
  }
  // The same marker in another order and layout is accepted.
  WriteFile(format_path, "{\"schema\":\"torvex.service-repository/v1\",\n\"format_version\":1.0}");
  (void)repoworker::testing::RunTool(repoworker::testing::kSvn, {"add", "--", format_path});
  (void)repoworker::testing::RunTool(repoworker::testing::kSvn,
                                     {"commit", "-m", "torvex: marker", "--", server.wc()});
  // Client 40 is well clear of the numbers used in the loop. The marker is compared by value, so
  // 1.0 counts as 1, and member order and line breaks don't matter.
  onboarding::ActivationGrant g = Proved(m, 40);
  base::Result<std::int64_t> rev = m.Publish(ctx, g);
  ASSERT_TRUE(rev) << rev.error().text();
  // An accepted marker is kept as it is, not rewritten in the usual layout.
  EXPECT_EQ(server.Changed(*rev).find("format.json"), std::string::npos);
}

// Covers which granted repositories reach the view, how an empty attachment policy is filled in,
// and the demo file with its expiry.
TEST_F(PublishTest, MobileViewAndDemoMarker) {
  server.config.DemoRealmTTL = std::chrono::hours(1);
  Manager m = server.NewManager();
  // The extra text is pasted in just before the closing brace, so it has to begin with a comma or
  // be empty.
  auto repo_record = [&](int n, const std::string& extra) {
    WriteFile(server.wc() + "/admin/repositories/" + Id(n, 'e') + ".json",
              R"({"schema": "torvex.repository/v1", "repo_id": ")" + Id(n, 'e') +
                  R"(", "owner_realm_id": ")" + Id(1, 'r') + R"(", "display_name": "Repo )" +
                  std::to_string(n) + R"(", "url": "svn+ssh://_torvex-data@files.example/)" + std::to_string(n) +
                  R"(", "state": "active", "created_at": "2030-01-01T00:00:00Z")" + extra + "}");
  };
  // Only records 1 and 5 end up in the view. The purpose in 2, the parent in 3 and the archive
  // policy in 4 each keep a repository out, while the editing policy in 5 does not.
  repo_record(1, "");
  repo_record(2, R"(, "purpose": "upload_shelf")");
  repo_record(3, R"(, "parent_repo_id": "x")");
  repo_record(4, R"(, "archive_policy": {})");
  repo_record(5, R"(, "editing_policy": "lock_required")");
  ASSERT_EQ(repoworker::testing::RunTool(repoworker::testing::kSvn,
                                         {"add", "--force", "--", server.wc() + "/admin"})
                .exit_code,
            0);
  (void)repoworker::testing::RunTool(repoworker::testing::kSvn,
                                     {"commit", "-m", "torvex: repos", "--", server.wc()});

  // Built by hand because the kind and the repositories must be set before the grant is staged.
  onboarding::ActivationGrant g =
      Server::Grant(Id(1, 'o'), Id(1), Id(1, 'r'), server.NewKey("m"), kLater);
  g.Kind = "mobile";
  // Number 6 has no repository record at all; it is left out of the view without failing the
  // publication. Only number 5 asks for a policy.
  for (int n = 1; n <= 6; ++n) {
    g.Repositories.push_back({Id(n, 'e'), "r", n == 5 ? "required" : ""});
  }
  // Stage and RecordProof return a base::Error, which is true when something failed, so success is
  // asserted with ASSERT_FALSE. Publish returns a Result, which is true on success.
  ASSERT_FALSE(m.Stage(g));
  ASSERT_FALSE(m.RecordProof(g.OperationID, g.ClientID));
  base::Result<std::int64_t> rev = m.Publish(ctx, g);
  ASSERT_TRUE(rev) << rev.error().text();
  base::Result<clientview::View> view =
      clientview::Decode(server.Committed("clients/" + g.ClientID + "/view.json"));
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_EQ(view->repositories.size(), 2u);
  EXPECT_EQ(view->repositories[0].repo_id, Id(1, 'e'));
  // The grant left this policy empty, and the view states it as "optional".
  EXPECT_EQ(view->repositories[0].attachment_policy, "optional");
  // The name comes from the repository record, since the grant holds no such text.
  EXPECT_EQ(view->repositories[0].display_name, "Repo 1");
  EXPECT_EQ(view->repositories[0].owner_realm_id, Id(1, 'r'));
  EXPECT_EQ(view->repositories[1].repo_id, Id(5, 'e'));
  EXPECT_EQ(view->repositories[1].attachment_policy, "required");
  // The expiry is the fixed time 03:04:05 plus the one hour set as DemoRealmTTL, giving 04:04:05.
  // The comparison covers the exact bytes, including indentation and the final newline.
  EXPECT_EQ(server.Committed("clients/" + g.ClientID + "/demo.json"),
            "{\n  \"schema\": \"torvex.client-demo/v1\",\n  \"expires_at\": "
            "\"2030-01-02T04:04:05Z\"\n}\n");
  EXPECT_NE(server.Changed(*rev).find("clients/" + g.ClientID + "/demo.json"), std::string::npos);
  // A mobile client's key line has to start the mobile entry program.
  EXPECT_NE(ReadFile(server.config.AuthorizedKeysFile).find(server.config.MobileEntryPath),
            std::string::npos);
}

// With a data authz file configured, a rebuild runs after the activation commit and may commit
// again; Publish must then report the later revision.
TEST_F(PublishTest, DataAuthorityRebuildCanRaiseTheRevision) {
  server.config.DataAuthzFile = server.dir() + "/data.authz";
  // By default the service publisher's rebuild runs: it writes the data
  // authz file.
  Manager real = server.NewManager();
  ASSERT_TRUE(real.Publish(ctx, Proved(real, 2))) << "real rebuild";
  EXPECT_TRUE(std::filesystem::exists(server.config.DataAuthzFile));

  Manager m = server.NewManager();
  onboarding::ActivationGrant g = Proved(m, 1);
  // Keeps a copy of the publisher handed to the rebuild, so that its fields can be checked after
  // Publish returns.
  repoworker::ServicePublisher seen;
  m.SetGrantAuthorityRebuild([&](const base::Context& c, const repoworker::ServicePublisher& p) {
    seen = p;
    // The rebuild rewrites the view and commits it.
    const std::string view = server.wc() + "/clients/" + g.ClientID + "/view.json";
    std::string text = ReadFile(view);
    // The searched text is 15 characters long, which is the length replaced. If it were absent,
    // find would return npos and replace would throw, so the view must already be on disk here.
    WriteFile(view, text.replace(text.find("\"generation\": 1"), 15, "\"generation\": 2"));
    return p.Runner->Publish(c, {view}, "torvex: rebuild realm grant authority");
  });
  base::Result<std::int64_t> rev = m.Publish(ctx, g);
  ASSERT_TRUE(rev) << rev.error().text();
  EXPECT_EQ(*rev, server.Head());
  // The head revision holds just the rebuilt view, marked U for updated, so the activation itself
  // was committed in an earlier revision.
  EXPECT_EQ(server.Changed(*rev), "U   clients/" + g.ClientID + "/view.json\n");
  EXPECT_EQ(seen.ServiceWC, server.wc());
  EXPECT_EQ(seen.DataAuthzFile, server.config.DataAuthzFile);
  EXPECT_EQ(seen.now(), FixedNow());
  EXPECT_FALSE(seen.WithRealmSessionsStopped);
  // The record has to store the raised revision too, since a repeated Publish answers from it.
  EXPECT_EQ(Stored(m, g).service_revision, *rev);
}

// Takes one grant through the refusals in turn: nothing stored, staged without proof, wrong state,
// and no expiry.
TEST_F(PublishTest, NeedsAProvedStagedRecord) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant g =
      Server::Grant(Id(1, 'o'), Id(1), Id(1, 'r'), server.NewKey("a"), kLater);
  EXPECT_TRUE(m.Publish(ctx, g).error().is(base::ErrNotExist));
  ASSERT_FALSE(m.Stage(g));
  EXPECT_TRUE(m.Publish(ctx, g).error().is(base::ErrNotExist));  // no receipt
  ASSERT_FALSE(m.RecordProof(g.OperationID, g.ClientID));
  Record r = Stored(m, g);
  r.state = "revoked";
  // Writes the record straight into the store, which puts it in the revoked state without running
  // a revocation.
  ASSERT_FALSE(atomicWriteJSON(m.recordPath(g.OperationID), r, 0600));
  EXPECT_EQ(m.Publish(ctx, g).error().text(), "activation record is not publishable");
  // The stored record is still revoked here, yet the error is about the expiry, so the grant is
  // checked before the record's state.
  g.ExpiresAt = base::Time();
  EXPECT_EQ(m.Publish(ctx, g).error().text(), "activation expiry is required");
  EXPECT_EQ(server.Head(), 0);
}

// Trimming comes before control characters are dropped. In the first input the trailing \x01
// shields the \r\n from the trim and is then removed itself, so the line end stays; in the last
// input nothing shields the newlines and they go. Tabs are kept.
TEST(SanitizeOutputTest, CutsAndCleans) {
  EXPECT_EQ(sanitizeOutput("  svn: E1\x1b[31m\tbad\r\n\x01"), "svn: E1[31m\tbad\r\n");
  EXPECT_EQ(sanitizeOutput(std::string(600, 'x')).size(), 512u);
  EXPECT_EQ(sanitizeOutput("\n\n"), "");
}

// Blanks around a number and lines that are not numbers are ignored, but two revisions are
// ambiguous. Zero and negative numbers do not count as revisions.
TEST(RevisionOutputTest, OneRevisionLine) {
  EXPECT_EQ(*parseSVNRevisionOutput(" 12 \n"), 12);
  EXPECT_EQ(*parseSVNRevisionOutput("warning\n7\n"), 7);
  EXPECT_EQ(parseSVNRevisionOutput("3\n4").error().text(), "ambiguous svn revision output");
  EXPECT_EQ(parseSVNRevisionOutput("0\n-1\nx").error().text(), "svn returned invalid revoke revision");
}

}  // namespace
}  // namespace torvex::activation
