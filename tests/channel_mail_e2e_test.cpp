// Invitations issued by the channel store reach their recipients: a share's
// tokens queued by the outbox and delivered by `torvex-mail public-loop`
// (ended by SIGKILL), an upload channel's by `torvex-mail send`, both to
// aiosmtpd; the token in each mailed link hashes to the stored credential.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex {
namespace {

namespace channel = publicshares::channel;
namespace fs = std::filesystem;

// Creates channels with the store inside the test process and runs the real mail program as a
// child, so a token can be followed from its making to the message that carries it. The fixture
// starts the mail sink first, because its address goes into the server.json the child reads, and
// then builds a store from that same configuration. A test creates a channel, queues its
// deliveries under the shared state root, lets the child send them, and compares the SHA-256 of
// the mailed token with the stored record.
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
constexpr const char* kShelf = "11111111-2222-4333-8444-000000000004";
constexpr const char* kShareOp = "0b0b0b0b-0000-4000-8000-000000000001";
constexpr const char* kUploadOp = "0b0b0b0b-0000-4000-8000-000000000002";

class ChannelMailE2E : public ::testing::Test {
 protected:
  // The sink has to be running before the configuration text is built, since its address is part
  // of that text, and the store is filled in last from the loaded configuration. An ASSERT here
  // ends SetUp early, which is why TearDown tests loop_ and sink_ before using them.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-mail-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    base::Result<std::string> sink_dir = base::MakeTempDir("channel-mail-sink-");
    ASSERT_TRUE(sink_dir);
    sink_dir_ = *sink_dir;
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(sink_dir_, {});
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(std::move(*sink));
    e2e::WriteOnboardingRoot(dir_);
    // The text begins with a comma because it is spliced in after other members of the server's
    // JSON object.
    const std::string extra =
        ",\n\"smtp\": {\"address\": \"" + sink_->address() +
        "\", \"from\": \"noreply@example.org\", \"tls\": \"none\", \"message_id_domain\": "
        "\"mail.example.org\"},\n\"public_shares\": {\"enabled\": true, \"base_url\": "
        "\"https://share.example/\", \"state_root\": \"" + dir_ +
        "/results/public-shares\", \"zizuz_key_file\": \"" + dir_ +
        "/secrets/zizuz.key\", \"authority_staging_root\": \"" + dir_ +
        "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" + dir_ +
        "/backchannel.sock\"}";
    e2e::WriteText(Config(),
                   e2e::WorkerE2E::ServerConfigText(dir_, dir_ + "/wc", dir_ + "/repos", {}, extra),
                   0600);
    // The store as the worker wires it: the configured pepper, the publisher
    // answering from the realm and repository records.
    base::Result<serverconfig::Config> config = serverconfig::LoadFor(Config(), serverconfig::SecretOTP);
    ASSERT_TRUE(config) << config.error().text();
    repoworker::testing::AuthorityRecords records(dir_ + "/wc");
    records.Realm(kRealm, "kasia");
    records.Repository(kRepo, kRealm);
    records.Repository(kShelf, kRealm, "active", "upload_shelf");
    repoworker::ServicePublisher publisher;
    publisher.ServiceWC = dir_ + "/wc";
    // The tests put their outboxes under this root. It comes from the configuration file the child
    // reads too, so both sides have to arrive at the same directories.
    state_root_ = config->PublicShares.EffectiveStateRoot(config->Repositories.ResultsRoot);
    store_.Root = state_root_;
    store_.Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
    store_.TokenKey = config->Onboarding.OTPPepper;
    store_.MaxChannelsPerRealm = config->PublicShares.EffectiveMaxChannelsPerRealm();
  }
  // The loop is killed and reaped before its sink stops and its directories are removed, so the
  // child is not left working in a tree that is being deleted.
  void TearDown() override {
    if (loop_) {
      (void)loop_->signal(SIGKILL);
      (void)loop_->wait();
    }
    if (sink_) (void)sink_->stop();
    fs::remove_all(dir_);
    fs::remove_all(sink_dir_);
  }

  std::string Config() const { return dir_ + "/etc/server.json"; }
  base::Command Mail(const std::string& command) const {
    base::Command cmd;
    cmd.path = TORVEX_MAIL_PATH;
    cmd.args = {"-config", Config(), command};
    cmd.env = {"PATH=/usr/bin:/bin"};
    return cmd;
  }
  // A timeout is recorded as a test failure but still returns, with an empty vector, so callers
  // assert the size before they index.
  std::vector<testing::ReceivedMessage> WaitFor(std::size_t count) {
    base::Result<std::vector<testing::ReceivedMessage>> got =
        sink_->WaitFor(count, std::chrono::seconds(40));
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<testing::ReceivedMessage>{};
  }
  // The invitation token of the mailed link, and its recipient.
  static std::pair<std::string, std::string> TokenOf(const testing::ReceivedMessage& m) {
    // The offset of 8 skips the characters of the search text itself, and the next 43 are taken as
    // the token; whatever follows the link in the message is left out.
    const std::size_t at = m.content.find("?invite=");
    EXPECT_NE(at, std::string::npos) << m.content;
    if (at == std::string::npos || m.rcpt_tos.empty()) return {};
    return {m.rcpt_tos[0], m.content.substr(at + 8, 43)};
  }

  std::string dir_;
  std::string sink_dir_;
  std::string state_root_;
  std::optional<testing::SmtpSink> sink_;
  std::optional<base::Process> loop_;
  channel::Store store_;
};

TEST_F(ChannelMailE2E, ShareInvitationsThroughThePublicLoop) {
  publicshares::manifest::Share share;
  share.OwnerRealm = kRealm;
  share.RepoID = kRepo;
  share.SourceRoot = ".";
  share.Slug = "wakacje";
  share.Recipients = {"Ann@Example.org", "bob@example.org"};
  base::Result<channel::Issued<channel::Record>> made = store_.Create(kShareOp, kRealm, share);
  ASSERT_TRUE(made) << made.error().text();
  repoworker::PublicShareOutbox outbox;
  outbox.Root = state_root_ + "/outbox";
  ASSERT_FALSE(outbox.DeliverPublicShareTokens(base::Background(), made->record, made->deliveries));

  base::Command loop = Mail("public-loop");
  base::Result<base::Process> started = loop.start(base::Background());
  ASSERT_TRUE(started) << started.error().text();
  // Handing the process to the fixture lets TearDown kill it when a later assertion ends the test
  // early.
  loop_.emplace(std::move(*started));
  std::vector<testing::ReceivedMessage> mails = WaitFor(2);
  ASSERT_EQ(mails.size(), 2u);
  const channel::Record stored = *store_.load(kShareOp);
  for (const testing::ReceivedMessage& m : mails) {
    auto [to, token] = TokenOf(m);
    EXPECT_NE(m.content.find("https://share.example/kasia/wakacje?invite="), std::string::npos);
    bool matched = false;
    for (const channel::RecipientCredential& c : stored.Recipients) {
      // The hash is compared with the credential of the same address, so two tokens swapped
      // between the recipients would fail.
      if (c.email == base::ToLower(to)) matched = c.token_sha256 == base::Sha256Hex(token);
    }
    EXPECT_TRUE(matched) << to << " " << token;
  }
  // Delivered jobs are gone.
  auto pending = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(outbox.Root)) n += e.path().extension() == ".json";
    return n;
  };
  // A message can reach the sink before its job file is removed, so the count is polled for up to
  // 20 seconds instead of being read once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pending() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pending(), 0u);
  (void)loop_->signal(SIGKILL);
  // Clearing loop_ before the assertions keeps TearDown from signalling a process that has already
  // been waited for. The recorded signal also shows that the loop was still running and had not
  // ended by itself.
  base::Result<base::ProcessState> ended = loop_->wait();
  loop_.reset();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

TEST_F(ChannelMailE2E, UploadInvitationThroughSend) {
  publicshares::manifest::Upload upload;
  upload.OwnerRealm = kRealm;
  upload.AuthorityRepoID = kRepo;
  upload.UploadRepoID = kShelf;
  upload.Slug = "skrzynka";
  // The leading space and the capital have to be gone from both the envelope recipient and the
  // stored address checked below.
  upload.Recipients = {" Carl@Example.org"};
  base::Result<channel::Issued<channel::UploadRecord>> made =
      store_.CreateUpload(kUploadOp, kRealm, upload);
  ASSERT_TRUE(made) << made.error().text();
  repoworker::UploadChannelOutbox outbox(state_root_ + "/upload-outbox");
  ASSERT_FALSE(outbox.DeliverUploadTokens(base::Background(), made->record, made->deliveries));
  e2e::Outcome sent = e2e::RunCommand(Mail("send"));
  EXPECT_EQ(sent.status, 0) << sent.err;
  std::vector<testing::ReceivedMessage> mails = WaitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  auto [to, token] = TokenOf(mails[0]);
  EXPECT_EQ(to, "carl@example.org");  // the store's canonical form
  const channel::UploadRecord stored = *store_.GetUpload(kUploadOp);
  ASSERT_EQ(stored.Recipients.size(), 1u);
  EXPECT_EQ(stored.Recipients[0].email, "carl@example.org");
  EXPECT_EQ(stored.Recipients[0].token_sha256, base::Sha256Hex(token));
}

}  // namespace
}  // namespace torvex
