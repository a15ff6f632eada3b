/*
 * Builds the surroundings of the activation tests: a temporary root with a filled-in config, real
 * keys, grants, managers and, on request, a Subversion repository with a working copy. A test
 * makes a Server first, takes keys and a Manager from it, stages grants through that manager and
 * then reads the stored records or the repository back. The Server owns the directory and deletes
 * it at the end, so it has to outlive what uses those paths. Setup problems are reported as test
 * failures.
 */
#include "pkg/activation/activation_testing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/svn_testing.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"

namespace torvex::activation::testing {

namespace rt = repoworker::testing;

base::Time FixedNow() { return base::Time::FromUnix(1893553445); }

// The letter is mapped to a hexadecimal digit so that the result has the form of a UUID: Id(1,
// 'o') is aaaaaaaa-0000-4000-8000-000000000001. Zero padding makes text order equal number order
// for numbers that are not negative.
std::string Id(int n, char family) {
  // Families by letter: c clients, o operations, r realms, d deploy requests.
  switch (family) {
    case 'o': family = 'a'; break;
    case 'r': family = 'b'; break;
    case 'c': case 'd': break;
    default: family = 'e';
  }
  return fmt::format("{0}{0}{0}{0}{0}{0}{0}{0}-0000-4000-8000-{1:012d}", family, n);
}

Server::Server(bool service) {
  base::Result<std::string> dir = base::MakeTempDir("activation-test-");
  if (!dir) {
    // A constructor cannot use the ASSERT macros, so it records the failure and returns with
    // `dir_` empty, which the destructor checks.
    ADD_FAILURE() << dir.error().text();
    return;
  }
  dir_ = *dir;
  config.Root = dir_ + "/act";
  config.ServerDisplayName = "Files of Example";
  config.AuthorizedKeysFile = dir_ + "/act/authorized_keys";
  config.AuthzFile = dir_ + "/act/service.authz";
  config.ServiceWorkingCopy = wc();
  config.ServiceRepository = repo();
  config.RepositoryName = "service";
  config.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
  config.MobileEntryPath = "/usr/local/libexec/torvex/torvex-mobile-v1";
  config.SVNBinary = rt::kSvn;
  config.SVNServeBinary = "/usr/bin/svnserve";
  std::filesystem::create_directories(config.Root);
  ::chmod(config.Root.c_str(), 0700);
  // The config names the repository and working copy in either case; without `service` they are
  // just not created.
  if (!service) return;
  rt::ToolRun r = rt::RunTool(rt::kSvnadmin, {"create", "--", repo()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = rt::RunTool(rt::kSvn, {"checkout", "--non-interactive", "--", "file://" + repo(), wc()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

Server::~Server() {
  // An empty `dir_` means that no directory was made. The error code overload is used below
  // because a destructor must not throw.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Use each name once per Server, since ssh-keygen asks before it overwrites an existing key file.
Key Server::NewKey(const std::string& name, const std::string& comment) {
  return NewKeyAt(dir_ + "/key-" + name, comment);
}

Key NewKeyAt(const std::string& path, const std::string& comment) {
  rt::ToolRun r = rt::RunTool("/usr/bin/ssh-keygen",
                              {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  Key key;
  key.private_path = path;
  // Trimmed because the .pub file ends in a line feed, which must not get into records or key
  // lines.
  key.public_text = std::string(base::TrimSpace(ReadFile(path + ".pub")));
  base::Result<sshkey::ParsedAuthorizedKey> parsed = sshkey::ParseAuthorizedKey(key.public_text);
  // EXPECT does not stop the function, hence the second check below; on failure the fingerprint
  // stays empty.
  EXPECT_TRUE(parsed) << parsed.error().text();
  if (parsed) key.fingerprint = sshkey::FingerprintSHA256(parsed->key.key_blob);
  return key;
}

onboarding::ActivationGrant Server::Grant(const std::string& operation_id,
                                          const std::string& client_id,
                                          const std::string& realm_id, const Key& key,
                                          base::Time expires_at) {
  onboarding::ActivationGrant g;
  g.OperationID = operation_id;
  g.ClientID = client_id;
  g.RealmID = realm_id;
  g.DeployRequestID = Id(1, 'd');
  g.InstallationPublicKey = key.public_text;
  g.InstallationFingerprint = key.fingerprint;
  g.ExpiresAt = expires_at;
  return g;
}

// Only one branch of the conditional runs, so `runner` is moved from once. On failure there is no
// Manager to return, so the message is recorded and the process aborted.
Manager Server::NewManager(std::shared_ptr<CommandRunner> runner, bool system_clock,
                           bool under_lock) const {
  base::Result<Manager> m = under_lock ? NewUnderServiceWorkingCopyLock(std::move(runner), config)
                                       : New(std::move(runner), config);
  if (!m) {
    ADD_FAILURE() << m.error().text();
    std::abort();
  }
  if (!system_clock) m->SetClock(FixedNow);
  return *std::move(m);
}

std::string Server::Changed(long revision) const {
  return rt::RunTool(rt::kSvnlook, {"changed", "-r", std::to_string(revision), "--", repo()})
      .output;
}

long Server::Head() const {
  rt::ToolRun r = rt::RunTool(rt::kSvnlook, {"youngest", "--", repo()});
  // stol stops at the line feed after the number. A failed svnlook gives -1, which is no valid
  // revision.
  return r.exit_code == 0 ? std::stol(r.output) : -1;
}

std::string Server::Committed(const std::string& rel) const {
  rt::ToolRun r = rt::RunTool(rt::kSvnlook, {"cat", "--", repo(), rel});
  // A path that does not exist and an empty file both give an empty string.
  return r.exit_code == 0 ? r.output : "";
}

base::Time Later() { return FixedNow().add(std::chrono::hours(1)); }

// The number n serves for the operation, the client and the key file name, so each n can be staged
// once per Server. The proof is recorded only after staging.
onboarding::ActivationGrant StageClient(Server& server, const Manager& m, int n, int r,
                                        bool proved) {
  onboarding::ActivationGrant g =
      Server::Grant(Id(n, 'o'), Id(n), Id(r, 'r'), server.NewKey(std::to_string(n)), Later());
  EXPECT_FALSE(m.Stage(g));
  if (proved) {
    EXPECT_FALSE(m.RecordProof(g.OperationID, g.ClientID));
  }
  return g;
}

Record Stored(const Manager& m, const onboarding::ActivationGrant& g) {
  base::Result<Record> r = readRecord(m.recordPath(g.OperationID));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Record{};
}

std::string ReadFile(const std::string& path) { return rt::ReadText(path); }

void WriteFile(const std::string& path, const std::string& text, int mode) {
  // The mode is set after writing, so the umask does not affect it.
  rt::WriteText(path, text);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

CommandOutput FailingRunner::Output(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  // Recorded before the decision to fail, so calls() lists the injected failures as well.
  calls_.push_back(args);
  // The verb must be the first argument and, when a marker is set, the marker must be among the
  // arguments too.
  const bool matches =
      !args.empty() && args.front() == verb_ &&
      (marker_.empty() || std::find(args.begin(), args.end(), marker_) != args.end());
  // Only matching commands are counted. With nth 2 the first match runs, the second fails and the
  // third runs again. After Disarm nth is 0, which the count, at least 1 here, never equals.
  if (matches && ++seen_ == nth_) {
    return {"injected failure", base::Error::New("exit status 1")};
  }
  return exec_.Output(ctx, program, args);
}

}  // namespace torvex::activation::testing
