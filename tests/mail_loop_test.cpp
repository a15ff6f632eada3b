// torvex-mail as the authority starts it (public-loop, ended by SIGKILL)
// and as the operator runs it (send), as the state account with the store
// handed to it, with a server.json of its own and aiosmtpd as the relay.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex {
namespace {

// The tests write job files as root into two outbox directories below a temporary tree, run the
// mail program there as the state account, and count what reaches a local SMTP sink. SetUp starts
// the sink before it calls Configure, because the written configuration contains the sink's
// address. PutShare and PutUpload clear handed_over_, and the next Mail call changes the
// ownership, so jobs are put before a program is started. A loop with shares enabled keeps running
// until TearDown kills it. Job numbers become the first id group in hex, so job 130 is
// 00000082-0000-4000-8000-000000000000.
std::string Id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

class MailLoopTest : public ::testing::Test {
 protected:
  // A skip returns before sink_ and dir_ are set, and GoogleTest still calls TearDown, which is
  // why TearDown checks both.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the state account";
    base::Result<e2e::StateAccount> account = e2e::EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("mail-loop-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    std::filesystem::create_directories(dir_ + "/libexec");
    base::Result<std::string> mail =
        base::testing::StageProgram(TORVEX_MAIL_PATH, dir_ + "/libexec");
    ASSERT_TRUE(mail) << mail.error().text();
    mail_ = *mail;
    std::filesystem::create_directories(dir_ + "/sink");
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(dir_ + "/sink", {});
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(std::move(*sink));
    std::filesystem::create_directories(dir_ + "/onboarding");
    // The mode of a new directory depends on the umask, so each one is set to 0700 explicitly
    // afterwards.
    for (const char* d : {"/onboarding", "/onboarding/tickets", "/onboarding/operations",
                          "/onboarding/audit"}) {
      std::filesystem::create_directories(dir_ + d);
      ::chmod((dir_ + d).c_str(), 0700);
    }
    e2e::WriteText(dir_ + "/onboarding/.toolchain.lock", "", 0600);
    e2e::WriteText(dir_ + "/secrets/otp-pepper", std::string(32, 'p') + "\n", 0600);
    Configure(true);
    // Both outboxes are made as root. handed_over_ starts false, so the first Mail call gives them
    // to the state account even when a test puts no job.
    std::filesystem::create_directories(Outbox());
    std::filesystem::create_directories(UploadOutbox());
  }
  void TearDown() override {
    // The loops are killed and reaped before the sink stops and the tree is removed; a loop still
    // running could write into directories that are being deleted.
    for (base::Process& p : loops_) {
      (void)p.signal(SIGKILL);
      (void)p.wait();
    }
    loops_.clear();
    if (sink_) (void)sink_->stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes the whole server.json anew, so a test can call it again after SetUp to switch the
  // shares off. It dereferences sink_ and therefore needs a started sink.
  void Configure(bool enabled) {
    const std::string extra =
        ",\n\"smtp\": {\"address\": \"" + sink_->address() +
        "\", \"from\": \"noreply@example.org\", \"tls\": \"none\", \"message_id_domain\": "
        "\"mail.example.org\"},\n\"public_shares\": {\"enabled\": " +
        (enabled ? "true" : "false") + ", \"base_url\": \"https://share.example/\", \"state_root\": \"" +
        dir_ + "/results/public-shares\", \"zizuz_key_file\": \"" + dir_ +
        "/secrets/zizuz.key\", \"authority_staging_root\": \"" + dir_ +
        "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" + dir_ +
        "/backchannel.sock\"}";
    // Root-owned, readable through _torvex-public, as the installer leaves it.
    e2e::WriteText(Config(),
                   e2e::WorkerE2E::ServerConfigText(dir_, dir_ + "/wc", dir_ + "/repos", {}, extra),
                   0640);
    const struct group* g = ::getgrnam("_torvex-public");
    ASSERT_NE(g, nullptr);
    // The group needs search permission on etc as well as read permission on the file, which 0750
    // and 0640 give while others get nothing. Mail leaves etc out of the trees it hands over, so
    // this ownership stays in place.
    for (const std::string& p : {dir_ + "/etc", Config()}) {
      ASSERT_EQ(::chown(p.c_str(), 0, g->gr_gid), 0);
    }
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
  }
  std::string Config() const { return dir_ + "/etc/server.json"; }
  std::string Outbox() const { return dir_ + "/results/public-shares/outbox"; }
  std::string UploadOutbox() const { return dir_ + "/results/public-shares/upload-outbox"; }

  void PutShare(int n) {
    handed_over_ = false;
    e2e::WriteText(Outbox() + "/" + Id(n) + ".json",
                   fmt::format(R"({{"schema": "torvex.public-share-mail/v2", "message_id": "{}",
  "channel_id": "{}", "alias": "kasia", "slug": "wakacje", "delivery_address": "s{}@example.net",
  "kind": "invitation", "invitation": "tok-{}", "expires_at": "0001-01-01T00:00:00Z",
  "state": "pending", "lease_until": "0001-01-01T00:00:00Z", "created_at": "2026-07-01T08:30:00Z"}}
)", Id(n), Id(900), n, n), 0600);
  }
  // Addresses start with u instead of s. PutShare(1) and PutUpload(1) have the same message id,
  // yet they count as two recipients at the sink.
  void PutUpload(int n) {
    handed_over_ = false;
    e2e::WriteText(UploadOutbox() + "/" + Id(n) + ".json",
                   fmt::format(R"({{"schema": "torvex.upload-channel-mail/v1", "message_id": "{}",
  "channel_id": "{}", "alias": "kasia", "slug": "skany", "delivery_address": "u{}@example.net",
  "invitation": "up-{}", "state": "pending", "lease_until": "0001-01-01T00:00:00Z",
  "created_at": "2026-07-01T08:30:00Z"}}
)", Id(n), Id(901), n, n), 0600);
  }

  // torvex-mail as the state account, after the store, the outboxes and
  // the secrets the test wrote as root are handed to it; `args` replace
  // "-config <path> <command>" when given. Only what the test wrote since
  // the last hand-over needs it, and a tree a running loop is changing
  // cannot be walked reliably.
  base::Command Mail(const std::string& command, const std::vector<std::string>& args = {}) const {
    if (!handed_over_) {
      for (const char* tree : {"/onboarding", "/results", "/secrets"}) {
        e2e::ChownTree(dir_ + tree, account_);
      }
      handed_over_ = true;
    }
    // The first word of the prefix is the program to start and the rest are its arguments. mail_
    // follows them, so the mail program is itself started through the prefix command.
    const std::vector<std::string> prefix = e2e::AsStateAccount("_torvex-state");
    base::Command cmd;
    cmd.path = prefix.front();
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.args.push_back(mail_);
    // Empty args mean the default form, so a run without any arguments cannot be requested through
    // this method.
    if (args.empty()) {
      cmd.args.insert(cmd.args.end(), {"-config", Config(), command});
    } else {
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    }
    return cmd;
  }
  void StartLoop(const std::string& err_file) {
    base::Command cmd = Mail("public-loop");
    base::Result<base::Fd> err = base::OpenFile(err_file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(err);
    // The started process writes through its own copy of the descriptor; err itself closes when
    // StartLoop returns.
    cmd.stderr_to = base::Output::ToFd(err->get());
    base::Result<base::Process> p = cmd.start(base::Background());
    ASSERT_TRUE(p) << p.error().text();
    loops_.push_back(std::move(*p));
  }

  // A failed read counts as zero messages, so WaitFor simply polls again.
  std::size_t Received() {
    base::Result<std::vector<testing::ReceivedMessage>> got = sink_->messages();
    return got ? got->size() : 0;
  }
  // Polls the relay until it holds `count` messages (or 40 s passed).
  bool WaitFor(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (Received() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The sink is read once more after the loop, so a message that arrived during the last sleep
    // still counts. More than `count` also passes; tests that need an exact number check it
    // themselves.
    return Received() >= count;
  }

  e2e::StateAccount account_;
  std::string dir_;
  std::string mail_;
  std::optional<testing::SmtpSink> sink_;
  std::vector<base::Process> loops_;
  // Mutable because Mail is const but has to remember that the trees were handed over.
  mutable bool handed_over_ = false;
};

// RunCommand yields an exit status, so the loop ended by itself. The waiting job shows that
// nothing is sent on the way out.
TEST_F(MailLoopTest, DisabledSharesEndTheLoopAtOnce) {
  Configure(false);
  PutShare(1);
  e2e::Outcome o = e2e::RunCommand(Mail("public-loop"));
  EXPECT_EQ(o.status, 78);
  EXPECT_EQ(o.err, "torvex-mail public config: public shares are disabled\n");
  EXPECT_EQ(Received(), 0u);
}

// The three refused forms are a relative path, -config without a value, and two commands at once.
// A well-formed call that names a missing file gets 78 instead of the usage status 64.
TEST_F(MailLoopTest, UsageAndConfiguration) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-config", "etc/server.json", "send"},
        std::vector<std::string>{"-config"}, std::vector<std::string>{"send", "public-loop"}}) {
    e2e::Outcome o = e2e::RunCommand(Mail("", args));
    EXPECT_EQ(o.status, 64);
    EXPECT_EQ(o.err, "usage: torvex-mail [-config path] send|public-loop\n");
  }
  EXPECT_EQ(e2e::RunCommand(Mail("", {"-config", dir_ + "/nothing.json", "send"})).status, 78);
}

TEST_F(MailLoopTest, ABatchOf130ArrivesAs128ThenTwo) {
  for (int n = 1; n <= 130; ++n) PutShare(n);
  StartLoop(dir_ + "/loop.err");
  ASSERT_TRUE(WaitFor(128));
  // The batch error makes the loop wait 10 s before the last two.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Received(), 128u);
  ASSERT_TRUE(WaitFor(130));
  // The log is compared whole: the pass over 130 jobs wrote one line, and the pass that sent the
  // remaining two added none.
  EXPECT_EQ(base::testing::ReadText(dir_ + "/loop.err"),
            "torvex-mail public delivery: public share mail batch exceeds 128 messages\n");
}

// Two loops and the operator's send at once: every job is sent once.
TEST_F(MailLoopTest, ConcurrentDeliverersSendEachJobOnce) {
  // All jobs exist before the first StartLoop, so the ownership change happens there. The later
  // Mail calls only build a command and do not walk a tree the loops are changing.
  for (int n = 1; n <= 40; ++n) PutShare(n);
  for (int n = 1; n <= 10; ++n) PutUpload(n);
  StartLoop(dir_ + "/a.err");
  StartLoop(dir_ + "/b.err");
  for (int i = 0; i < 5; ++i) {
    e2e::Outcome o = e2e::RunCommand(Mail("send"));
    EXPECT_EQ(o.status, 0) << o.err;
  }
  ASSERT_TRUE(WaitFor(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a further cycle of both
  base::Result<std::vector<testing::ReceivedMessage>> got = sink_->messages();
  ASSERT_TRUE(got);
  std::map<std::string, int> per_recipient;
  // Fifty messages alone would not prove the point, since one job sent twice could hide one that
  // was lost. In that case there would be 49 recipients, one of them with a count of 2.
  for (const testing::ReceivedMessage& m : *got) ++per_recipient[m.rcpt_tos.at(0)];
  EXPECT_EQ(per_recipient.size(), 50u);
  for (const auto& [to, count] : per_recipient) EXPECT_EQ(count, 1) << to;
  EXPECT_TRUE(std::filesystem::is_empty(UploadOutbox()) ||
              std::filesystem::exists(UploadOutbox() + "/.lock"));
}

}  // namespace
}  // namespace torvex
