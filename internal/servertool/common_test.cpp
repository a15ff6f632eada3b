/*
 * Checks the JSON result line, the secrets mask and the whole start sequence against a server laid
 * out in a temp directory. The fixture swaps the global sandbox hooks for recorders that pass each
 * call on to the real operation, so a test can compare the promises and profile of a start with
 * what it expects. One table of access records drives both the static checks and the full opens.
 * Since the hooks are process-wide state, they are saved before each fixture test and put back
 * after it. Tests change file_ first and then open, because the configuration is written out from
 * it.
 */
#include "internal/servertool/common.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/server_file_testing.hpp"

namespace torvex::servertool {
namespace {

using Entries = std::vector<std::string>;

// Concatenates groups of "label:perms" entries.
Entries Cat(std::initializer_list<Entries> groups) {
  Entries out;
  for (const Entries& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

// Works on a copy, so the shared constant record passed in keeps its flags. The member pointer
// lets one helper set whichever flag a row or test needs.
toolAccess With(toolAccess access, bool toolAccess::*flag) {
  access.*flag = true;
  return access;
}

// ---- writeJSON ----

struct TestResult {
  std::string schema;
  std::string text;
  base::json::Raw extra;

  // The tuple's order is the output order. kOmitEmpty drops "extra" altogether when its Raw value
  // is empty, which the expected line in the first test relies on.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema", &TestResult::schema), Member("text", &TestResult::text),
                      Member("extra", &TestResult::extra, kOmitEmpty)};
  }
};

// Unbuffered: every write of the stream reaches xsputn, so the calls can be
// counted; `fail` makes it take nothing.
class CountingBuf : public std::streambuf {
 public:
  explicit CountingBuf(bool fail = false) : fail_(fail) {}
  std::string data;
  int writes = 0;

 protected:
  // Returning 0 for a longer request is a short write, which makes ostream::write set the stream's
  // bad bit; that is the state WriteResultLine tests at its end.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++writes;
    if (fail_) return 0;
    data.append(s, static_cast<std::size_t>(n));
    return n;
  }
  // With no put area set, single characters arrive here. They count as writes too, so a line feed
  // sent on its own would raise the count to 2.
  int_type overflow(int_type c) override {
    ++writes;
    if (fail_ || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    data.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  bool fail_;
};

TEST(WriteJSON, OneCompactLineWithoutHtmlEscapes) {
  CountingBuf buf;
  std::ostream out(&buf);
  // Quotes, angle brackets and an ampersand in one value: JSON must escape only the quotes.
  const TestResult value{"torvex.test-result/v1", "<a href=\"x\">R&D</a>", base::json::Raw()};
  ASSERT_FALSE(writeJSON(out, value));
  EXPECT_EQ(buf.data,
            "{\"schema\":\"torvex.test-result/v1\",\"text\":\"<a href=\\\"x\\\">R&D</a>\"}\n");
  // The document and its line feed must arrive together, in one call to the buffer.
  EXPECT_EQ(buf.writes, 1);
}

TEST(WriteJSON, Failures) {
  const TestResult value{"torvex.test-result/v1", "x", base::json::Raw()};
  CountingBuf refusing(/*fail=*/true);
  std::ostream failing(&refusing);
  EXPECT_TRUE(writeJSON(failing, value));

  // A value that cannot be encoded writes nothing.
  CountingBuf buf;
  std::ostream out(&buf);
  // The raw text is cut-off JSON, so encoding fails before the stream is touched and the write
  // count stays 0.
  const TestResult bad{"torvex.test-result/v1", "x", base::json::Raw("{not json")};
  EXPECT_TRUE(writeJSON(out, bad));
  EXPECT_EQ(buf.writes, 0);
}

// ---- the loader's mask ----

TEST(SecretsMask, Bits) {
  struct Case {
    toolAccess access;
    serverconfig::Secrets want;
  };
  // The wanted masks are plain numbers rather than the named bits, so renumbering a bit fails
  // here. needSVN and needActivation share 16, alone or together.
  const Case cases[] = {
      {{}, 0},
      {{.needOTP = true}, 1},
      {{.needSMTP = true}, 2},
      {{.needWorker = true}, 4},
      {{.needWorkerPublic = true}, 8},
      {{.needActivation = true}, 16},
      {{.needSVN = true}, 16},
      {{.needActivation = true, .needSVN = true}, 16},
      // Flags that name paths only never ask for a secret.
      {{.write = true,
        .needCapacityWriter = true,
        .needRepoResults = true,
        .needRepositoryData = true,
        .needRepoInspection = true,
        .needLockGuards = true,
        .needRotationArchive = true,
        .needPublicShareState = true,
        .publicShareStateWrite = true,
        .needRealmAlias = true,
        .needDemoCapacity = true},
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(SecretsMask(c.access), c.want);
}

// ---- openFiles on a fixture server ----

// A server laid out in one temp dir: onboarding store, secrets, worker key
// pair from ssh-keygen, stand-ins for svn and svnserve, and server.json.
class ServerFixture : public ::testing::Test {
 protected:
  // Builds everything a complete start reads, then installs the recording hooks, and fills file_
  // last because its paths are derived from dir_.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("servertool-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    for (const char* d : {"onboarding", "onboarding/tickets", "onboarding/operations",
                          "onboarding/audit", "secrets", "keys", "bin", "act"}) {
      ASSERT_EQ(::mkdir(At(d).c_str(), 0700), 0) << d;
    }
    WriteFile("onboarding/.toolchain.lock", "", 0600);
    // The pepper is 32 bytes, stored as 44 Base64 characters and a line feed.
    WriteFile("secrets/otp-pepper", base::Base64Encode(std::string(32, 'p')) + "\n", 0600);
    WriteFile("bin/svn", "#!/bin/sh\n", 0755);
    WriteFile("bin/svnserve", "#!/bin/sh\n", 0755);
    // The empty -N gives a key without a passphrase. ssh-keygen writes keys/worker and, beside it,
    // keys/worker.pub, the two names Complete puts into the configuration.
    base::Command keygen;
    keygen.path = "/usr/bin/ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", "worker@test", "-f", At("keys/worker")};
    // Captured so that the assertion below can show why key generation failed.
    keygen.stderr_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> run = keygen.run(base::Background());
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_TRUE(run->state.success()) << run->stderr_data;

    // The originals must be saved before the assignments below replace them, or TearDown would
    // have nothing to restore.
    saved_begin_ = sandboxBegin;
    saved_apply_ = sandboxApply;
    saved_apply_exec_ = sandboxApplyForExec;
    // Records the promises before the real call, so a refused start is still counted. The lambda
    // holds this and must not outlive the fixture.
    sandboxBegin = [this](std::string_view promises) {
      begun_.emplace_back(promises);
      return obsandbox::Begin(promises);
    };
    sandboxApply = [this](const obsandbox::Profile& p) {
      applied_.push_back(p);
      exec_promises_.emplace_back();
      // An error set by a test is returned in place of the real call; an empty one lets the
      // profile go through to the real operation. The profile has been recorded in either case.
      return apply_error_ ? apply_error_ : obsandbox::Apply(p);
    };
    sandboxApplyForExec = [this](const obsandbox::Profile& p, std::string_view exec) {
      applied_.push_back(p);
      exec_promises_.emplace_back(exec);
      return apply_error_ ? apply_error_ : obsandbox::ApplyForExec(p, exec);
    };
    file_ = Complete();
  }

  // Restores the hooks first, as the installed lambdas point into this fixture. The error_code
  // form of remove_all does not throw, so a failed cleanup does not end the test run.
  void TearDown() override {
    sandboxBegin = saved_begin_;
    sandboxApply = saved_apply_;
    sandboxApplyForExec = saved_apply_exec_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string At(const std::string& name) const { return dir_ + "/" + name; }

  // Creates the file or replaces its content, which lets server.json be written again within one
  // test.
  void WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    base::Result<base::Fd> fd = base::OpenFile(At(name), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_FALSE(base::WriteAll(fd->get(), content));
    // The mode given to open is cut by the umask and ignored for an existing file. Under umask
    // 077, for example, 0755 would become 0700; fchmod sets the exact bits.
    ASSERT_EQ(::fchmod(fd->get(), mode), 0);
  }

  // A configuration with the optional features switched on; tests clear single fields to switch
  // them off. SetUp's directory list has no srv or results, yet the tests expect records naming
  // paths there to open.
  serverconfig::File Complete() const {
    serverconfig::File f;
    f.Schema = "torvex.server-toolchain/v2";
    f.DisplayName = "Torvex Files";
    f.Root = At("onboarding");
    f.OTPPepperFile = At("secrets/otp-pepper");
    f.OperationTTL = "15m";
    f.OTPAttempts = 5;
    f.ReversePortFirst = 20000;
    f.ReversePortLast = 20010;
    f.WorkerPrivateKeyFile = At("keys/worker");
    f.WorkerPublicKeyFile = At("keys/worker.pub");
    serverconfig::ActivationFile& a = f.Activation;
    a.Root = At("act");
    a.AuthorizedKeysFile = At("act/authorized_keys");
    a.AuthzFile = At("conf/service-authz");
    a.ServiceWorkingCopy = At("act/wc");
    a.ServiceRepository = At("svc/repo");
    a.RepositoryName = "service";
    a.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    a.SVNBinary = At("bin/svn");
    a.SVNServeBinary = At("bin/svnserve");
    serverconfig::RepositoryFile& r = f.Repositories;
    r.Root = At("srv/repos");
    // Must be non-empty for openFiles to resolve the repository paths at all, so clearing it
    // removes the repositories entries along with the results.
    r.ResultsRoot = At("results");
    r.DataAuthzFile = At("srv/data-authz");
    r.SVNAdminBinary = At("bin/svnadmin");
    r.URLPrefix = "svn+ssh://_torvex-data@files.example.org/repos/";
    r.DeletionArchiveRoot = At("deleted");
    r.RotationArchiveRoot = At("rotation");
    r.DeletionRetentionDays = 0;  // demo realms ask for it
    testing::SetFixtureInvitationAndRelay(f);
    serverconfig::PublicSharesFile& p = f.PublicShares;
    p.Enabled = true;
    p.BaseURL = "https://share.example.org/";
    p.ZizuzKeyFile = At("secrets/zizuz");
    p.BackchannelNetwork = "unix";
    p.BackchannelAddress = "/run/torvex/backchannel.sock";
    // The presence of this optional value switches demo realms on; resetting it leaves
    // capacityRoot empty.
    f.Demo = serverconfig::DemoFile{.RealmTTL = "1h"};
    return f;
  }

  // Each call overwrites the same server.json, so the returned path stays the same while the
  // content follows the file passed in.
  std::string WriteConfig(const serverconfig::File& f) {
    base::Result<std::string> text = base::json::EncodeIndented(f);
    EXPECT_TRUE(text) << text.error().text();
    WriteFile("server.json", *text + "\n", 0644);
    return At("server.json");
  }

  // Writes file_ out on each call, so a change a test makes to it takes effect at the next open.
  base::Result<OpenedFiles> Open(const toolAccess& access) {
    return openFiles(WriteConfig(file_), access);
  }

  // Keeps order, labels and permissions but leaves out the paths, which change with the temp
  // directory. An svnadmin path with "rx" becomes "svnadmin:rx" wherever it lies.
  static Entries EntriesOf(const obsandbox::Profile& p) {
    Entries out;
    for (const obsandbox::Path& path : p.Paths) out.push_back(path.Label + ":" + path.Perms);
    return out;
  }

  std::string dir_;
  serverconfig::File file_;
  // Empty by default; when set, both apply hooks return it.
  base::Error apply_error_;
  std::vector<std::string> begun_;
  // Grows in step with exec_promises_: the same index in both belongs to the same apply call.
  std::vector<obsandbox::Profile> applied_;
  std::vector<std::string> exec_promises_;  // empty for sandboxApply

 private:
  std::function<base::Error(std::string_view)> saved_begin_;
  std::function<base::Error(const obsandbox::Profile&)> saved_apply_;
  std::function<base::Error(const obsandbox::Profile&, std::string_view)> saved_apply_exec_;
};

// The entry groups of the fixture's layout: the authorized_keys file lies in
// the activation root, the two svn authz files outside it, the deletion
// archive outside the results root and the public share state inside it.
const Entries kLock = {"lock:rw"};
// The three area bits written out: areas 7 is 1 + 2 + 4. A record with 5 has tickets and audit
// only, and one without write gets "r" in place of "rwc".
const Entries kAllAreasWrite = {"tickets:rwc", "operations:rwc", "audit:rwc"};
// Expected for the records whose mask holds the SMTP bit, which look up a mail host.
const Entries kResolver = {"resolver:r", "hosts:r"};
// Follows needCapacityWriter rather than write: repo-lock-guards has these entries although its
// area entry is read-only.
const Entries kCapacityWriter = {"capacity-writer-completion:rwc",
                                 "state-observation-completion:rwc"};
const Entries kActivation = {
    "activation:rwc",    "client-authorized-keys:rwc", "service-authz-parent:rwc",
    "service-authz:rwc", "session-root:rwc",           "data-authz-parent:rwc",
    "data-authz:rwc"};
// The write flag does not narrow these: repo-check-state opens its area with "r" and still gets
// "rwc" here. A rotation archive entry joins them only when the record asks for both the results
// and that archive.
const Entries kResults = {"repository-results:rwc", "repository-deletion-archive:rwc"};
// Present only when openFiles has resolved the repository paths. The authz file comes with an
// entry for its parent directory.
const Entries kRepositories = {"repositories-parent:r", "repositories:rwc", "svnadmin:rx",
                               "repository-authz-parent:rwc", "repository-authz:rwc"};
const Entries kSvnlook = {"svnlook:rx"};
// Goes with needSVN and covers what the child process needs besides the working copy and
// repository: the binary, the loader and its libraries, and two devices. Profiles are compared in
// order, and this group closes each row that has it.
const Entries kSVN = {"service-working-copy-lock:rwc",
                      "service-working-copy-parent:r",
                      "service-repository-parent:r",
                      "service-working-copy:rwc",
                      "service-repository:rwc",
                      "svn:rx",
                      "null-device:rw",
                      "random:r",
                      "loader:rx",
                      "loader-hints:r",
                      "system-libraries:r",
                      "local-libraries:r",
                      "svn-system-config:r"};

constexpr std::string_view kSMTP = obsandbox::kPromisesSMTP;
constexpr std::string_view kWorker = obsandbox::kPromisesWorker;
constexpr std::string_view kSubversion = obsandbox::kPromisesSubversion;
constexpr std::string_view kWrite = obsandbox::kPromisesWrite;
constexpr std::string_view kRead = obsandbox::kPromisesRead;

// Areas, write flag and mask are stated again instead of being read from the record, so an
// unintended change to a record shows up as a mismatch.
struct Row {
  std::string name;
  toolAccess access;
  onboarding::Area areas;
  bool write;
  serverconfig::Secrets mask;
  std::string_view promises;
  Entries entries;  // on the fixture server; applied with exec promises exactly with kSVN
};

// Every access record with the values its program states. `alert publish`
// and `alert capacity` begin and load on their own (capacity with mask 18
// and "inet dns" added); the record's own choice is what is listed here.
std::vector<Row> Rows() {
  // The masks add up from the loader's bits: 28 is 4 + 8 + 16 for the worker with activation, 17
  // is 1 + 16, and 9 is 1 + 8. The promise choice does not simply follow write: repo-check-state
  // has write off but runs svn and so takes kSubversion, while deploy, which runs svn too, takes
  // kWorker. Records used with an extra flag have a second row under the same name; needOTP on the
  // ssh-auth response changes only the mask, from 0 to 1, and adds no entry.
  return {
      {"torvex-worker/deploy", kWorkerDeployAccess, 2, true, 28, kWorker,
       Cat({kLock, {"operations:rwc"}, kActivation, kSVN})},
      {"torvex-admin/ticket-create", kAdminTicketCreateAccess, 7, true, 2, kSMTP,
       Cat({kLock, kAllAreasWrite, kResolver, kCapacityWriter})},
      {"torvex-admin/ticket-create", With(kAdminTicketCreateAccess, &toolAccess::needRealmAlias), 7,
       true, 2, kSMTP,
       Cat({kLock, kAllAreasWrite, kResolver, kCapacityWriter, {"service-working-copy-realms:r"}})},
      {"torvex-admin/ticket-resend", kAdminTicketResendAccess, 7, true, 2, kSMTP,
       Cat({kLock, kAllAreasWrite, kResolver, kCapacityWriter})},
      {"torvex-admin/ticket-revoke", kAdminTicketRevokeAccess, 5, true, 0, kWrite,
       Cat({kLock, {"tickets:rwc", "audit:rwc"}, kCapacityWriter})},
      {"torvex-admin/ticket-list", kAdminTicketListAccess, 1, false, 0, kRead,
       Cat({kLock, {"tickets:r"}})},
      {"torvex-admin/operation-inspect", kAdminOperationInspectAccess, 2, false, 0, kRead,
       Cat({kLock, {"operations:r"}})},
      {"torvex-admin/client-revoke", kAdminClientRevokeAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kActivation, kSVN})},
      {"torvex-admin/client-revoke-realm", kAdminClientRevokeRealmAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kActivation, kSVN})},
      {"torvex-admin/repo-transfer-owner", kAdminRepoTransferOwnerAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kCapacityWriter, kSVN})},
      {"torvex-admin/repo-activate", kAdminRepoActivateAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kCapacityWriter, kRepositories, kSVN})},
      {"torvex-admin/repo-check-state", kAdminRepoCheckStateAccess, 2, false, 16, kSubversion,
       Cat({kLock, {"operations:r"}, kResults, kRepositories, kSvnlook, kSVN})},
      // needRotationArchive without needRepoResults: no rotation archive entry.
      {"torvex-admin/repo-rotate", kAdminRepoRotateAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kCapacityWriter, kRepositories, kSvnlook, kSVN})},
      {"torvex-admin/repo-prune", kAdminRepoPruneAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kCapacityWriter, kResults, kRepositories, kSvnlook, kSVN})},
      {"torvex-admin/repo-lock-guards", kAdminRepoLockGuardsAccess, 2, false, 16, kSubversion,
       Cat({kLock, {"operations:r"}, kCapacityWriter, kResults, kRepositories, kSVN})},
      {"torvex-admin/reap-lock-requests", kAdminReapLockRequestsAccess, 2, true, 16, kSubversion,
       Cat({kLock, {"operations:rwc"}, kCapacityWriter, kResults, kRepositories, kSVN})},
      {"torvex-admin/reap-passports", kAdminReapPassportsAccess, 2, true, 16, kSubversion,
       Cat({kLock,
            {"operations:rwc"},
            kCapacityWriter,
            kResults,
            kRepositories,
            {"lock-guard-worker:rx"},
            kSVN})},
      {"torvex-admin/erasure-complete", kAdminErasureCompleteAccess, 7, true, 2, kSMTP,
       Cat({kLock, kAllAreasWrite, kResolver, kCapacityWriter, kResults})},
      {"torvex-admin/demo-reap", kAdminDemoReapAccess, 2, true, 17, kSubversion,
       Cat({kLock,
            {"operations:rwc"},
            kActivation,
            kResults,
            {"public-share-state:rwc"},
            kRepositories,
            kSVN})},
      {"torvex-admin/share-list", kAdminShareListAccess, 0, false, 0, kRead,
       Cat({kLock, {"public-share-state:r"}})},
      {"torvex-admin/share-delete", kAdminShareDeleteAccess, 0, true, 0, kWrite,
       Cat({kLock, kCapacityWriter, {"public-share-state:rwc"}})},
      {"torvex-admin/alert", kAdminAlertAccess, 0, true, 16, kSubversion,
       Cat({kLock, kActivation, kSVN})},
      {"torvex-admin/capacity", kAdminCapacityAccess, 0, true, 16, kSubversion,
       Cat({kLock, kActivation, kSVN})},
      {"torvex-mail/send", kMailSendAccess, 7, true, 2, kSMTP,
       Cat({kLock, kAllAreasWrite, kResolver, kResults})},
      {"torvex-operation/recover", kOperationRecoverAccess, 7, true, 17, kSubversion,
       Cat({kLock, kAllAreasWrite, kActivation, kResults, kRepositories, kSVN})},
      {"torvex-operation/inspect", kOperationInspectAccess, 2, false, 0, kRead,
       Cat({kLock, {"operations:r"}})},
      {"torvex-onboard/take", kOnboardTakeAccess, 7, true, 9, kWrite,
       Cat({kLock, kAllAreasWrite, kCapacityWriter})},
      {"torvex-onboard/take", With(kOnboardTakeAccess, &toolAccess::needDemoCapacity), 7, true, 9,
       kWrite, Cat({kLock, kAllAreasWrite, kCapacityWriter, {"demo-capacity:r"}})},
      {"torvex-ssh-auth/response", kSSHAuthResponseAccess, 2, true, 0, kWrite,
       Cat({kLock, {"operations:rwc"}})},
      {"torvex-ssh-auth/response", With(kSSHAuthResponseAccess, &toolAccess::needOTP), 2, true, 1,
       kWrite, Cat({kLock, {"operations:rwc"}})},
  };
}

// Needs no fixture: the mask and the promise choice are worked out from the record alone, before
// any configuration is read.
TEST(AccessRecords, StatedValues) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.access.name, row.name);
    EXPECT_EQ(row.access.areas, row.areas);
    EXPECT_EQ(row.access.write, row.write);
    EXPECT_EQ(SecretsMask(row.access), row.mask);
    EXPECT_EQ(PromiseChoice(row.access), row.promises);
    // The static records carry no paths.
    EXPECT_TRUE(row.access.repositoryRoot.empty() && row.access.repositoryAuthz.empty() &&
                row.access.svnAdminBinary.empty() && row.access.svnLookBinary.empty() &&
                row.access.rotationArchiveRoot.empty() && row.access.capacityRoot.empty());
  }
}

TEST_F(ServerFixture, EveryRecordOpensWithItsProfile) {
  // Written once, since the rows differ only in their access record.
  const std::string config = WriteConfig(file_);
  for (const Row& row : Rows()) {
    // Some rows share a name, so the three flags are added to the trace: the two take rows read
    // "torvex-onboard/take 001" and "torvex-onboard/take 011".
    SCOPED_TRACE(row.name + " " + std::to_string(row.access.needRealmAlias) +
                 std::to_string(row.access.needDemoCapacity) + std::to_string(row.access.needOTP));
    // The hooks append, so without clearing, the counts and index 0 below would describe an
    // earlier row.
    begun_.clear();
    applied_.clear();
    exec_promises_.clear();
    base::Result<OpenedFiles> opened = openFiles(config, row.access);
    ASSERT_TRUE(opened) << opened.error().text();
    // Records with areas 0, such as share-list, still open the configuration but get no store.
    EXPECT_EQ(opened->Store.has_value(), row.areas != 0);
    EXPECT_EQ(opened->Config.Path, config);
    EXPECT_EQ(begun_, std::vector<std::string>{std::string(row.promises)});
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(applied_[0].Name, row.name);
    EXPECT_EQ(applied_[0].Promises, row.promises);
    EXPECT_EQ(EntriesOf(applied_[0]), row.entries);
    // An empty text stands for sandboxApply, so this also checks which of the two apply hooks was
    // called.
    EXPECT_EQ(exec_promises_[0], row.access.needSVN ? obsandbox::kExecPromises : "");
  }
}

TEST_F(ServerFixture, ResolvedPathsComeFromTheConfiguration) {
  // Placed outside bin, so the path in the profile can only come from this setting.
  file_.Repositories.SVNLookBinary = At("tools/svnlook");
  toolAccess access = kAdminRepoPruneAccess;
  // The prune record already asks for the results, so this flag is enough to bring in the rotation
  // archive entry.
  access.needRotationArchive = true;
  access.needDemoCapacity = true;
  base::Result<OpenedFiles> opened = Open(access);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(applied_.size(), 1u);
  std::vector<obsandbox::Path> want = {
      {"repository-results", At("results"), "rwc"},
      {"repository-deletion-archive", At("deleted"), "rwc"},
      {"repository-rotation-archive", At("rotation"), "rwc"},
      {"repositories-parent", At("srv"), "r"},
      {"repositories", At("srv/repos"), "rwc"},
      {"svnadmin", At("bin/svnadmin"), "rx"},
      {"repository-authz-parent", At("srv"), "rwc"},
      {"repository-authz", At("srv/data-authz"), "rwc"},
      {"svnlook", At("tools/svnlook"), "rx"},
      {"demo-capacity", At("srv/repos"), "r"},
  };
  const std::vector<obsandbox::Path>& paths = applied_[0].Paths;
  // Skips the four entries before the results: lock, operations and the two capacity writer
  // completions. The ten wanted entries follow; the svn group after them is not compared here.
  std::vector<obsandbox::Path> got(paths.begin() + 4, paths.begin() + 4 + want.size());
  EXPECT_EQ(got, want);
  // The caller's record is untouched.
  EXPECT_TRUE(access.repositoryRoot.empty());
}

// The store check runs between loading and applying, so a missing directory is reported by its
// path while the first restriction is already in place and no profile has been applied.
TEST_F(ServerFixture, MissingAreaDirectoryFailsBeforeAnyProfile) {
  ASSERT_EQ(::rmdir(At("onboarding/operations").c_str()), 0);
  base::Result<OpenedFiles> opened = Open(kOperationInspectAccess);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(base::ErrNotExist)) << opened.error().text();
  EXPECT_NE(opened.error().text().find(At("onboarding/operations")), std::string::npos)
      << opened.error().text();
  EXPECT_EQ(begun_.size(), 1u);
  EXPECT_TRUE(applied_.empty());

  // Only the areas a record names are looked at.
  EXPECT_TRUE(Open(kAdminTicketListAccess));
}

TEST_F(ServerFixture, SubversionAloneLoadsTheActivationSettings) {
  // Without the binary, any load that checks the activation settings must fail, which makes the
  // use of mask bit 16 visible from outside.
  ASSERT_EQ(::unlink(At("bin/svn").c_str()), 0);
  const toolAccess plain{.name = "torvex-test/plain", .areas = onboarding::AreaOperations};
  EXPECT_TRUE(Open(plain));
  // Each flag is set alone. Both lead to mask 16 and so to the same svn_binary error, while the
  // plain record above never looks at the binary.
  for (bool toolAccess::*flag : {&toolAccess::needSVN, &toolAccess::needActivation}) {
    base::Result<OpenedFiles> opened = Open(With(plain, flag));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().starts_with("activation svn_binary: "))
        << opened.error().text();
  }
}

TEST_F(ServerFixture, FeaturesSwitchedOffLeaveNoEntries) {
  // Clearing the results root takes away the results and, through the condition in openFiles, the
  // repositories and svnadmin entries as well.
  file_.Repositories.ResultsRoot.clear();
  file_.PublicShares.Enabled = false;
  file_.Demo.reset();
  const struct {
    toolAccess access;
    const char* label;
  } cases[] = {
      {kAdminRepoActivateAccess, "repositories"},
      {kAdminRepoActivateAccess, "svnadmin"},
      {kAdminRepoPruneAccess, "repository-results"},
      {kAdminDemoReapAccess, "public-share-state"},
      {kAdminShareListAccess, "public-share-state"},
      {With(kOnboardTakeAccess, &toolAccess::needDemoCapacity), "demo-capacity"},
  };
  // A switched-off feature must not fail the start: each record still opens, and only the entry it
  // would have added is gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access.name);
    applied_.clear();
    ASSERT_TRUE(Open(c.access));
    ASSERT_EQ(applied_.size(), 1u);
    for (const obsandbox::Path& path : applied_[0].Paths) EXPECT_NE(path.Label, c.label);
  }
}

TEST_F(ServerFixture, StepErrorsAreReturnedUnchanged) {
  // The configuration cannot be read: no profile is applied.
  base::Result<OpenedFiles> opened = openFiles(At("missing.json"), kOperationInspectAccess);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(base::ErrNotExist)) << opened.error().text();
  EXPECT_EQ(begun_, std::vector<std::string>{std::string(kRead)});
  EXPECT_TRUE(applied_.empty());

  // A refused profile is the error itself, identity kept.
  apply_error_ = base::Error::New("sandbox refused");
  // One record for each apply path: inspect goes through sandboxApply, and deploy, which runs svn,
  // through sandboxApplyForExec.
  for (const toolAccess& access : {kOperationInspectAccess, kWorkerDeployAccess}) {
    opened = Open(access);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), apply_error_);
  }

  // A failing first restriction stops before the configuration is read.
  apply_error_ = {};
  const base::Error begin_error = base::Error::New("begin refused");
  // Replaces the recording hook for the rest of this test; TearDown puts the saved one back.
  sandboxBegin = [&](std::string_view) { return begin_error; };
  applied_.clear();
  // The configuration is missing on purpose: had it been read first, the error would be
  // ErrNotExist and not begin_error.
  opened = openFiles(At("missing.json"), kOperationInspectAccess);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), begin_error);
  EXPECT_TRUE(applied_.empty());
}

// With the real sandbox operations, a profile missing a path stops the start.
TEST_F(ServerFixture, InvalidProfileStopsTheStart) {
  // The record asks for svnadmin, so the empty setting is carried into the profile as an empty
  // path, and applying the profile is what rejects it.
  file_.Repositories.SVNAdminBinary.clear();
  base::Result<OpenedFiles> opened = Open(kAdminRepoActivateAccess);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "sandbox profile torvex-admin/repo-activate contains an invalid path");
}

}  // namespace
}  // namespace torvex::servertool
