// The service publisher against the real tools: the data authz file it
// renders as a real svnserve applies it, and the upload projection refresh
// of the built repository-control program.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "pkg/repoworker/archive_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/repoworker/svn_testing.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using repoworker::testing::AuthorityRecords;

// Realm ids. Grants are made between realms, while svnserve sees only client ids, so each realm
// below gets at least one client.
constexpr char kOwner[] = "01010101-1111-4222-8333-444444444444";
constexpr char kReader[] = "02020202-1111-4222-8333-444444444444";  // granted "r"
constexpr char kWriter[] = "03030303-1111-4222-8333-444444444444";  // granted "rw"
constexpr char kStranger[] = "04040404-1111-4222-8333-444444444444";

// Client ids, which the tunnel passes to svnserve as the user name. kOwnerClient and kOwnerRO
// share the realm kOwner and differ only in the "ro" mode given in SetUp.
constexpr char kOwnerClient[] = "c0000001-1111-4222-8333-444444444444";
constexpr char kOwnerRO[] = "c0000002-1111-4222-8333-444444444444";
constexpr char kReaderClient[] = "c0000003-1111-4222-8333-444444444444";
constexpr char kWriterClient[] = "c0000004-1111-4222-8333-444444444444";
constexpr char kStrangerClient[] = "c0000005-1111-4222-8333-444444444444";

// Data repository ids. SetUp records and creates the first two; kCreated stays unknown until the
// publish test creates it.
constexpr char kOpen[] = "a0000001-1111-4222-8333-444444444444";
constexpr char kArchived[] = "a0000002-1111-4222-8333-444444444444";
constexpr char kCreated[] = "a0000003-1111-4222-8333-444444444444";

// Every data repository's svnserve.conf names the one rendered authz file;
// each client reaches svnserve through a tunnel started as that client.
class DataAuthzTest : public ::testing::Test {
 protected:
  // Builds the state in dependency order: service repository, seeded records, data repositories,
  // one commit of the records, then the rebuild that renders the authz file. The tests start from
  // that rendered file.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("publisher-e2e-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    service_ = std::make_unique<repoworker::testing::ServiceRepository>(dir_ + "/service");
    fs::create_directories(dir_ + "/service");
    ASSERT_EQ(service_->Create(), "");
    records_ = std::make_unique<AuthorityRecords>(service_->wc());
    for (const char* realm : {kOwner, kReader, kWriter, kStranger}) records_->Realm(realm);
    records_->Client(kOwnerClient, kOwner);
    records_->Client(kOwnerRO, kOwner, "ro");
    records_->Client(kReaderClient, kReader);
    records_->Client(kWriterClient, kWriter);
    records_->Client(kStrangerClient, kStranger);
    records_->Repository(kOpen, kOwner);
    repoworker::repositoryRecord archived = records_->RepoRecord(kArchived, kOwner);
    // The archive policy is built from the UUID of the real repository, so kArchived has to exist
    // on disk before its record is written. kOpen has no such tie and is created afterwards.
    archived.archive_policy = repoworker::testing::ArchivedPolicy(CreateData(kArchived));
    records_->Repository(archived);
    CreateData(kOpen);
    for (const char* repo : {kOpen, kArchived}) {
      records_->Grant(repo, kOwner, kReader, "r");
      records_->Grant(repo, kOwner, kWriter, "rw");
    }
    // The working copy root is already versioned, so --force is needed to make svn descend into it
    // and pick up the new record files.
    Tool("svn", {"add", "-q", "--force", service_->wc()});
    Tool("svn", {"commit", "-q", "-m", "seed", service_->wc()});

    publisher_.ServiceWC = service_->wc();
    // This has to be the same path that CreateData writes as authz-db, or svnserve would not read
    // what the publisher renders.
    publisher_.DataAuthzFile = dir_ + "/repos-authz";
    publisher_.Runner =
        std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", service_->wc());
    // A false result means success. Nothing else in SetUp writes the authz file, so without this
    // call svnserve would have no rules to apply.
    ASSERT_FALSE(publisher_.RebuildGrantAuthority(base::Background()));

    // svn appends a host and an svnserve command line when it starts a tunnel; the script ignores
    // them and uses its own. TVX_USER is expanded when the script runs, so one script serves every
    // client. With -r set to the repos directory, the URL path /<repo> resolves to that
    // repository. exec leaves svnserve directly on the pipes svn opened.
    WriteText(dir_ + "/tunnel",
              "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=\"$TVX_USER\" -r " + dir_ +
                  "/repos\n",
              0755);
  }
  // gtest also runs this after a fatal failure in SetUp, when dir_ may still be empty because no
  // directory was made.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A data repository with the large-file area committed; its UUID.
  std::string CreateData(const std::string& repo) {
    const std::string path = dir_ + "/repos/" + repo;
    fs::create_directories(dir_ + "/repos");
    Tool("svnadmin", {"create", path});
    // auth-access = write lets any named user write as far as this file goes, so a refusal seen by
    // the tests comes from the authz rules. The authz file need not exist yet.
    WriteText(path + "/conf/svnserve.conf",
              "[general]\nanon-access = none\nauth-access = write\nauthz-db = " + dir_ +
                  "/repos-authz\n");
    Tool("svn", {"mkdir", "-q", "-m", "area", "file://" + path + "/.torvex-whales"});
    const std::string uuid = repoworker::testing::ReadText(path + "/db/uuid");
    // Only the first line of db/uuid is the repository UUID; newer repository formats add a second
    // line. Without a newline, find gives npos and the whole text is kept.
    return uuid.substr(0, uuid.find('\n'));
  }

  // Runs svn as the given client. The options go in front of the subcommand, the tunnel scheme tvx
  // is defined for this call alone, and TVX_USER travels through svn to the tunnel script.
  Outcome Svn(const std::string& client, std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = "/usr/bin/svn";
    args.insert(args.begin(), {"--non-interactive", "--config-dir", dir_ + "/svn-config",
                               "--config-option", "config:tunnels:tvx=" + dir_ + "/tunnel"});
    cmd.args = args;
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "TVX_USER=" + client};
    return RunCommand(cmd);
  }
  // The host name "data" is never looked up: svn hands it to the tunnel script, which ignores it.
  std::string URL(const std::string& repo, const std::string& path = "") const {
    return "svn+tvx://data/" + repo + path;
  }
  // Any failure of svn counts as no access, so the tables pair refusals with rows that must
  // succeed through the same tunnel.
  bool Reads(const std::string& client, const std::string& repo, const std::string& path = "") {
    return Svn(client, {"ls", URL(repo, path)}).status == 0;
  }
  // mkdir on a URL commits at once without a working copy. The counter moves on each attempt,
  // giving /d-1, then /d-2, so a commit never fails because the directory already exists.
  bool Commits(const std::string& client, const std::string& repo) {
    return Svn(client, {"mkdir", "-m", "by " + client, URL(repo, "/d-" + std::to_string(++n_))})
               .status == 0;
  }

  struct Reach {
    const char* client;
    const char* repo;
    bool read;
    bool write;
  };
  void ExpectReach(const std::vector<Reach>& table) {
    for (const Reach& r : table) {
      SCOPED_TRACE(std::string(r.client) + " on " + r.repo);
      EXPECT_EQ(Reads(r.client, r.repo), r.read);
      EXPECT_EQ(Commits(r.client, r.repo), r.write);
      // CreateData committed this directory in each repository, so a failed listing means the
      // rules hide it. That holds for the owner too.
      EXPECT_FALSE(Reads(r.client, r.repo, "/.torvex-whales"));
    }
  }

  std::string dir_;
  std::unique_ptr<repoworker::testing::ServiceRepository> service_;
  std::unique_ptr<AuthorityRecords> records_;
  repoworker::ServicePublisher publisher_;
  int n_ = 0;
};

// Access is the lesser of the realm's right and the client's own mode. kOwnerRO belongs to the
// owning realm yet cannot commit, and kWriterClient commits to kOpen but drops to reading on
// kArchived.
TEST_F(DataAuthzTest, RenderedFileIsWhatSvnserveEnforces) {
  ExpectReach({
      {kOwnerClient, kOpen, true, true},
      {kOwnerRO, kOpen, true, false},
      {kReaderClient, kOpen, true, false},
      {kWriterClient, kOpen, true, true},
      {kStrangerClient, kOpen, false, false},
      // An archived repository takes every writer's right.
      {kOwnerClient, kArchived, true, false},
      {kWriterClient, kArchived, true, false},
      {kReaderClient, kArchived, true, false},
      {kStrangerClient, kArchived, false, false},
  });
}

// kCreated has no grants, so only the owner realm may enter it: kReaderClient is refused there but
// still reads kOpen. The remaining rows check that rendering the file again kept the earlier
// rules.
TEST_F(DataAuthzTest, PublishKeepsEveryGrantAndLetsTheOwnerRealmIn) {
  CreateData(kCreated);
  ASSERT_FALSE(publisher_.Publish(base::Background(), kCreated, kOwner, "Created",
                                  repoworker::testing::RepoURL(kCreated), ""));
  ExpectReach({
      {kOwnerClient, kCreated, true, true},
      {kOwnerRO, kCreated, true, false},
      {kReaderClient, kCreated, false, false},
      {kWriterClient, kOpen, true, true},
      {kReaderClient, kOpen, true, false},
      {kOwnerClient, kArchived, true, false},
      {kStrangerClient, kOpen, false, false},
  });
}

// The worker's upload projection refresh at the start of a request.
class UploadProjectionE2E : public WorkerE2E {
 protected:
  static constexpr const char* kParent = "e0000001-1111-4222-8333-444444444444";
  static constexpr const char* kShelf = "e0000002-1111-4222-8333-444444444444";

  void SetUp() override {
    WorkerE2E::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before wc() and dir_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    AuthorityRecords records(wc());
    records.Realm(kRealm);
    for (const char* client : {kClient, kReadOnlyClient}) {
      records.Put(wc() + "/admin/clients/" + client + ".json", ClientRecord(client));
    }
    records.Repository(kParent, kRealm);
    // The shelf starts as "initializing" and without a parent; the refresh has to supply both the
    // parent and the "active" state.
    records.Repository(kShelf, kRealm, "initializing", "upload_shelf");
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});
    state_root_ = dir_ + "/public";
    // The text starts with a comma because it continues the members of a JSON object. state_root_
    // must be set first, since it is embedded here and PutChannel writes below it.
    WriteConfig(dir_ + "/repos",
                ",\n\"public_shares\": {\"enabled\": true, \"base_url\": "
                "\"https://share.example.org\", \"state_root\": \"" +
                    state_root_ + "\", \"zizuz_key_file\": \"" + dir_ +
                    "/secrets/zizuz\", \"backchannel_network\": \"unix\", "
                    "\"backchannel_address\": \"" + dir_ + "/backchannel.sock\"}");
  }

  static repoworker::clientInstanceRecord ClientRecord(const std::string& client) {
    repoworker::clientInstanceRecord c;
    c.activated_at = repoworker::testing::kSeeded;
    c.client_id = client;
    c.created_at = repoworker::testing::kSeeded;
    c.fingerprint = "SHA256:test";
    c.public_key = "ssh-ed25519 AAAA";
    c.realm_id = kRealm;
    c.schema = "torvex.client-instance/v1";
    c.state = "active";
    return c;
  }
  void PutChannel(const std::string& text) {
    WriteText(state_root_ + "/upload-channels/" + kOperation + ".json", text, 0600);
  }
  // svnlook reads the repository itself, so the answers show what was committed, not what lies in
  // the working copy. Without a revision option, log and changed describe the youngest revision.
  std::string Svnlook(const std::vector<std::string>& args) {
    std::vector<std::string> full = args;
    full.push_back(dir_ + "/svc-repo");
    return Tool("svnlook", full);
  }

  std::string state_root_;
};

TEST_F(UploadProjectionE2E, RequestStartPairsTheShelfWithItsParentInOneCommit) {
  // The manifest is what ties the two together: upload_repo_id names the shelf and
  // authority_repo_id the parent it should get.
  PutChannel(std::string(R"({"schema":"torvex.upload-channel/v1","channel_id":")") + kOperation +
             R"(","owner_realm":")" + kRealm + R"(","alias":"team","slug":"drop",)" +
             R"("state":"active","manifest":{"upload_repo_id":")" + kShelf +
             R"(","authority_repo_id":")" + kParent + R"("},)" +
             R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
  // The channel file lies outside the service repository, so writing it adds no revision and this
  // number is the state before the request.
  const std::string before = Svnlook({"youngest"});

  Outcome get = Control(Ticket("GET_GUI_BLOB", "{}"));
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "");
  EXPECT_EQ(ParseLine(get.out).status, "ok");

  AuthorityRecords records(wc());
  repoworker::repositoryRecord shelf = records.Record(kShelf);
  EXPECT_EQ(shelf.parent_repo_id, kParent);
  EXPECT_EQ(shelf.state, "active");
  clientview::Repository entry = records.Entry(kClient, kShelf);
  EXPECT_EQ(entry.parent_repo_id, kParent);
  EXPECT_EQ(entry.state, "active");
  // kClient gets only "r" on the shelf although the same client holds "rw" on the parent, as
  // checked below.
  EXPECT_EQ(entry.access, "r");
  EXPECT_EQ(records.Entry(kReadOnlyClient, kParent).access, "r");
  EXPECT_EQ(records.Entry(kClient, kParent).access, "rw");

  // One revision for the whole refresh: if before is 5, youngest must be 6. stol stops at the
  // newline svnlook prints.
  EXPECT_EQ(std::stol(Svnlook({"youngest"})), std::stol(before) + 1);
  EXPECT_EQ(Svnlook({"log"}), "torvex: rebuild realm grant authority\n");
  std::set<std::string> changed;
  std::istringstream lines(Svnlook({"changed"}));
  for (std::string line; std::getline(lines, line);) changed.insert(line);
  // The exact set also proves what stayed untouched, such as the parent's record. "U" marks files
  // that already existed and changed; a set is used so the order of the listing does not matter.
  EXPECT_EQ(changed, (std::set<std::string>{
                         std::string("U   admin/repositories/") + kShelf + ".json",
                         std::string("U   clients/") + kClient + "/view.json",
                         std::string("U   clients/") + kReadOnlyClient + "/view.json"}));
  const std::string authz = repoworker::testing::ReadText(dir_ + "/repos-authz");
  EXPECT_NE(authz.find(std::string("reader-") + kShelf + " = " + kClient + "," + kReadOnlyClient),
            std::string::npos)
      << authz;

  // The next request finds everything in step and commits nothing.
  ASSERT_EQ(Control(Ticket("GET_GUI_BLOB", "{}")).status, 0);
  // Still compared with the number from before the first request, so a second refresh that
  // committed again would give before + 2.
  EXPECT_EQ(std::stol(Svnlook({"youngest"})), std::stol(before) + 1);
}

TEST_F(UploadProjectionE2E, MalformedChannelRecordEndsEveryRequest) {
  // The JSON breaks off after "state":, so it cannot be parsed at all.
  PutChannel(R"({"schema":"torvex.upload-channel/v1","state":)");
  // The second round shows that the first failure leaves nothing behind that would let a later
  // request pass.
  for (int i = 0; i < 2; ++i) {
    Outcome get = Control(Ticket("GET_GUI_BLOB", "{}"));
    EXPECT_EQ(get.status, 65);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err,
              "repository worker: invalid upload channel during shelf projection\n");
  }
  AuthorityRecords records(wc());
  // The shelf keeps its seeded empty parent, so the failed refresh did not change its pairing.
  EXPECT_EQ(records.Record(kShelf).parent_repo_id, "");
}

}  // namespace
}  // namespace torvex::e2e
