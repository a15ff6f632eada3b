// Edit passport locks through the built repository-control program: real
// locks taken with svn through svnserve as client ids, the worker installed
// as the repository's lock hooks, preparations that release the old lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "tests/storage_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;

constexpr char kRepo[] = "e0000001-1111-4222-8333-555555555555";
constexpr char kPeer[] = "c0000001-1111-4222-8333-555555555555";     // kRealm
constexpr char kRevoked[] = "c0000002-1111-4222-8333-555555555555";  // kRealm, revoked
constexpr char kOtherRealm[] = "bbbbbbbb-1111-4222-8333-555555555555";
constexpr char kStranger[] = "c0000003-1111-4222-8333-555555555555";  // kOtherRealm
constexpr char kPassportID[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kInstance[] = "1f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kFile[] = "Zażółć.txt";

std::string Passport(const std::string& expires = "2099-01-01T00:00:00Z") {
  return std::string("torvex.edit-passport/v1 {\"passport_id\":\"") + kPassportID +
         "\",\"instance_uid\":\"" + kInstance + "\",\"realm_id\":\"" + kRealm +
         "\",\"issued_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"" + expires +
         "\",\"hard_expires_at\":\"2099-01-02T00:00:00Z\"}";
}

std::string Op(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "d%07d-1111-4222-8333-555555555555", n);
  return buf;
}

class PassportE2E : public StorageE2E {
 protected:
  void SetUp() override {
    StorageE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kOtherRealm);
    records.Client(kPeer, kRealm);
    records.Client(kRevoked, kRealm);
    records.Client(kStranger, kOtherRealm);
    records.Repository(kRepo, kRealm);
    repoworker::ServicePublisher rebuild;
    rebuild.ServiceWC = wc();
    rebuild.DataAuthzFile = dir_ + "/repos-authz";
    rebuild.Runner = std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", wc());
    ASSERT_TRUE(rebuild.rebuildGrantAuthority());
    Revoke(kRevoked);
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});

    Tool("svnadmin", {"create", dir_ + "/repos/" + kRepo});
    for (const char* hook : {"pre-lock", "pre-unlock"}) {
      fs::create_symlink(kInstalledWorker, dir_ + "/repos/" + kRepo + "/hooks/" + hook);
    }
    for (const char* client : {kClient, kPeer, kRevoked, kStranger}) {
      WriteText(Tunnel(client),
                "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=" + std::string(client) +
                    " -r " + dir_ + "/repos\n",
                0755);
    }
    WriteText(dir_ + "/import/" + kFile, "text\n");
    WriteText(dir_ + "/import/other.txt", "text\n");
    Outcome imported = As(kClient, {"import", "-m", "first", dir_ + "/import", URL(kClient, "")});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  }

  void Revoke(const std::string& client) {
    const std::string path = wc() + "/admin/clients/" + client + ".json";
    std::string text = Tool("cat", {path});
    const std::string from = "\"state\": \"active\"";
    text.replace(text.find(from), from.size(), "\"state\": \"revoked\"");
    WriteText(path, text + "\n");
  }
  std::string Tunnel(const std::string& client) const { return dir_ + "/tunnel-" + client; }
  std::string URL(const std::string& client, const std::string& path) const {
    return "svn+t" + client.substr(0, 8) + "://host/" + kRepo + (path.empty() ? "" : "/" + path);
  }
  Outcome As(const std::string& client, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/svn",
                                     "--non-interactive", "--no-auth-cache",
                                     "--config-dir", dir_ + "/svn-config", "--config-option",
                                     "config:tunnels:t" + client.substr(0, 8) + "=" +
                                         Tunnel(client)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunInstalled(argv);
  }
  Outcome Lock(const std::string& client, const std::string& comment,
               const std::string& path = kFile, bool force = false) {
    std::vector<std::string> args = {"lock", "-m", comment};
    if (force) args.push_back("--force");
    args.push_back(URL(client, path));
    return As(client, args);
  }
  std::string Token(const std::string& path = kFile) {
    Outcome o = RunCommand([&] {
      base::Command c;
      c.path = "/usr/bin/svnlook";
      c.args = {"lock", dir_ + "/repos/" + kRepo, "/" + path};
      c.env = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
      return c;
    }());
    const std::string label = "UUID Token: ";
    std::size_t at = o.out.find(label);
    if (at == std::string::npos) return "";
    return o.out.substr(at + label.size(), o.out.find('\n', at) - at - label.size());
  }
  Outcome Send(const std::string& type, const std::string& payload, const std::string& op,
               const std::string& client = kClient, const std::string& request = kRequest) {
    return RunInstalled({TORVEX_WORKER_PATH, "repository-control", client},
                        Ticket(type, payload, op, request, client));
  }
  static std::string PreparePayload(const std::string& token, const std::string& mode = "renew") {
    return std::string(R"({"repo_id":")") + kRepo + R"(","path":")" + kFile +
           R"(","observed_lock_id":")" + token + R"(","passport_id":")" + kPassportID +
           R"(","instance_uid":")" + kInstance + R"(","mode":")" + mode + "\"}";
  }
  Outcome Prepare(const std::string& token, const std::string& op,
                  const std::string& client = kClient, const std::string& mode = "renew",
                  const std::string& request = kRequest) {
    return Send("PREPARE_PASSPORT_REPLACEMENT", PreparePayload(token, mode), op, client, request);
  }
  // "prepared", or the refusal's "code message".
  static std::string Answer(const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.status != 0) return "status " + std::to_string(o.status) + ": " + o.err;
    v1::Result r = ParseLine(o.out);
    if (r.error) return r.error->code + " " + r.error->message;
    std::size_t at = r.result.text.find("\"state\":\"");
    return at == std::string::npos ? r.result.text
                                   : r.result.text.substr(at + 9, r.result.text.find('"', at + 9) - at - 9);
  }
};

TEST_F(PassportE2E, RenewalReleasesTheOldLockOnceAndReplaysItsAnswer) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  ASSERT_FALSE(token.empty());

  const Outcome first = Prepare(token, Op(1));
  EXPECT_EQ(Answer(first), "prepared") << first.out << first.err;
  EXPECT_EQ(Token(), "");

  // A lock taken in between is not touched by the repeat.
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string relocked = Token();
  const Outcome again = Prepare(token, Op(1));
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(Token(), relocked);

  EXPECT_EQ(Answer(Prepare(token, Op(1), kClient, "renew", "88888888-2222-4333-8444-000000000002")),
            "LOCK-2105 passport.replacement_request_conflict");
}

TEST_F(PassportE2E, RefusedPreparationsKeepTheLock) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  struct Case {
    std::string name, client, token, mode, want;
  };
  const Case cases[] = {
      {"another client renews", kPeer, token, "renew", "LOCK-2101 passport.replacement_denied"},
      {"stale token", kClient, "opaquelocktoken:00000000-0000-4000-8000-000000000000", "renew",
       "LOCK-2102 passport.replacement_stale"},
      {"other realm migrates", kStranger, token, "migrate",
       "LOCK-2101 passport.replacement_denied"},
  };
  int n = 10;
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(Prepare(c.token, Op(++n), c.client, c.mode)), c.want) << c.name;
    EXPECT_EQ(Token(), token) << c.name;
  }
  ASSERT_EQ(Lock(kClient, "plain", "other.txt").status, 0);
}

TEST_F(PassportE2E, ExpiredPassportCannotBeRenewed) {
  ASSERT_EQ(Lock(kClient, Passport("2026-01-02T00:00:00Z")).status, 0);
  const std::string token = Token();
  EXPECT_EQ(Answer(Prepare(token, Op(20))), "LOCK-2101 passport.replacement_denied");
  EXPECT_EQ(Token(), token);
}

TEST_F(PassportE2E, MigrationFromARevokedClientOfTheOwningRealm) {
  // The revoked client's lock is left from before its revocation: take it
  // with the record active for a moment.
  const std::string path = wc() + "/admin/clients/" + std::string(kRevoked) + ".json";
  ASSERT_EQ(Lock(kRevoked, Passport()).status, 0);
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Answer(Prepare(token, Op(30), kPeer, "migrate")), "prepared");
  EXPECT_EQ(Token(), "");
  EXPECT_EQ(Tool("cat", {path}).find("\"state\": \"revoked\"") != std::string::npos, true);
}

TEST_F(PassportE2E, CancelBeforePrepareLeavesATombstone) {
  ASSERT_EQ(Lock(kClient, Passport()).status, 0);
  const std::string token = Token();
  const std::string prep = Ticket("PREPARE_PASSPORT_REPLACEMENT", PreparePayload(token), Op(40));
  const std::string cancel = std::string(R"({"preparation":)") + prep + "}";
  EXPECT_EQ(Answer(Send("CANCEL_PASSPORT_PREPARATION", cancel, Op(41))), "canceled");
  EXPECT_EQ(Answer(Send("CANCEL_PASSPORT_PREPARATION", cancel, Op(41))), "canceled");
  EXPECT_EQ(Answer(Prepare(token, Op(40))), "LOCK-2107 passport.preparation_aborted");
  EXPECT_EQ(Token(), token);
}

}  // namespace
}  // namespace torvex::e2e
