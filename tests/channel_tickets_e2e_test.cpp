// Public share and upload channel tickets through the built worker: the
// channel store under the state root, invitations queued and delivered by
// `torvex-mail` to aiosmtpd, shelf and quarantine repositories made by the
// durable backend, and the quarantine filled by the upload pipeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/uploadworker/reap_testing.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "pkg/avscan/scan.hpp"
#include "pkg/control/v1/public_shares.hpp"
#include "pkg/control/v1/upload_channels.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/trash_ids.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/storage_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
namespace channel = publicshares::channel;
using namespace std::chrono_literals;

// Sends control requests to the installed worker, one process per request, and checks the printed
// answers against the files, records and mails they leave behind. The first fixture adds a mail
// sink, two realms and a rewritable server.json to the storage harness; the second builds on it,
// running the worker under the service accounts with a virus scanner. An operation id ties a test
// together: it names the stored answer, becomes the channel id of a create, and yields the shelf
// repository's id. Sending the same id again therefore tests replay or recovery, while a new
// request needs a new number. Tests that read mail start the sender, wait for the sink's running
// total and then for the outbox to empty.
constexpr const char* kRepo = "7a7a7a7a-2222-4333-8444-555555555555";
constexpr const char* kOtherRepo = "7b7b7b7b-2222-4333-8444-555555555555";
constexpr const char* kOtherRealm = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
constexpr const char* kOtherClient = "11111111-2222-4333-8444-777777777777";
constexpr const char* kSample = "torvex generated antivirus sample 77c1\n";

// Pads the number to the twelve digits of the last UUID group, so Op(2) is
// 99999999-0000-4000-8000-000000000002. Req does the same under another first group, which keeps
// operation and request ids apart even for equal numbers.
std::string Op(int n) { return fmt::format("99999999-0000-4000-8000-{:012d}", n); }
std::string Req(int n) { return fmt::format("88888888-0000-4000-8000-{:012d}", n); }
// A name-based UUID depends on nothing but the namespace and the name, so the test can work out
// the repository id of an operation without asking the worker.
std::string Derived(const std::string& op) {
  return base::NewSha1Uuid(base::kNamespaceOid, op).to_string();
}
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Collects directories as well as files, as paths relative to the root, so two snapshots compare
// equal only when nothing was added or removed. Contents are not compared. A missing root counts
// as empty.
std::set<std::string> Files(const std::string& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}
// Counts the entries ending in .json and gives 0 when the outbox has not been made yet. The path
// must not be a plain file, for which the directory iterator throws.
std::size_t Jobs(const std::string& outbox) {
  std::size_t n = 0;
  if (!fs::exists(outbox)) return 0;
  for (const auto& e : fs::directory_iterator(outbox)) n += e.path().extension() == ".json";
  return n;
}

class ChannelTicketsE2E : public StorageE2E {
 protected:
  // A skip or fatal failure inside the base SetUp ends just that function, so it has to be checked
  // here before anything relies on the base's directories. Configure comes last because it needs
  // the sink's address.
  void SetUp() override {
    StorageE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base::Result<std::string> sink_dir = base::MakeTempDir("channel-tickets-sink-");
    ASSERT_TRUE(sink_dir);
    sink_dir_ = *sink_dir;
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(sink_dir_, {});
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(std::move(*sink));
    WriteOnboardingRoot(dir_);

    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kRealm, "kasia");
    records.Realm(kOtherRealm, "obcy");
    records.Client(kClient, kRealm);
    records.Client(kReadOnlyClient, kRealm, "ro");
    records.Client(kOtherClient, kOtherRealm);
    records.Repository(kRepo, kRealm);
    // The second realm has its own client and repository, so tests can ask for the first realm's
    // objects as a stranger and expect a refusal or an empty list.
    records.Repository(kOtherRepo, kOtherRealm);
    // The records are so far plain files in the working copy. Adding and committing them puts them
    // into the repository, which has to happen before the first request.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});
    state_ = dir_ + "/results/public-shares";
    Configure(true);
  }
  // After a skipped SetUp the sink and its directory do not exist, hence the guards. The base goes
  // last because the loop still works inside the tree it owns.
  void TearDown() override {
    if (loop_) {
      (void)loop_->signal(SIGKILL);
      (void)loop_->wait();
    }
    if (sink_) (void)sink_->stop();
    if (!sink_dir_.empty()) fs::remove_all(sink_dir_);
    StorageE2E::TearDown();
  }

  // server.json with the relay, public shares on or off and an upload
  // section; `upload` replaces that section's members.
  void Configure(bool shares, const std::string& upload = "") {
    // Given members replace the default ones completely, so a caller that passes its own has to
    // name the intake, trash and scanner again if it needs them.
    const std::string members =
        upload.empty() ? "\"intake_root\": \"" + dir_ + "/intake\", \"trash_root\": \"" + dir_ +
                             "/trash\", \"av_command\": [\"" + dir_ + "/av/scan.sh\"]"
                       : upload;
    // Rewrites the whole server.json. A request sent afterwards runs in a new worker process, so
    // tests can change the settings between two calls of Send.
    WriteConfig(dir_ + "/repos",
                ",\n\"smtp\": {\"address\": \"" + sink_->address() +
                    "\", \"from\": \"noreply@example.org\", \"tls\": \"none\", "
                    "\"message_id_domain\": \"mail.example.org\"},\n\"public_shares\": "
                    "{\"enabled\": " +
                    (shares ? "true" : "false") +
                    ", \"base_url\": \"" + base_url_ + "\", \"zizuz_key_file\": \"" + dir_ +
                    "/secrets/zizuz.key\", \"authority_staging_root\": \"" + dir_ +
                    "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" +
                    dir_ + "/backchannel.sock\"},\n\"upload\": {" + members + "}");
  }

  // One request; its printed result.
  v1::Result Send(const std::string& type, const std::string& payload, const std::string& op,
                  const std::string& req, const std::string& client = kClient,
                  std::string* raw = nullptr) {
    // The client id is both the worker's argument and part of the ticket. A refused request still
    // exits with 0 and carries its refusal in the result's error member, so callers look there and
    // not at the status.
    Outcome o = RunInstalled({TORVEX_WORKER_PATH, "repository-control", client},
                             Ticket(type, payload, op, req, client));
    EXPECT_EQ(o.status, 0) << type << ": " << o.err;
    // The raw text lets a caller compare answers byte for byte, or tell null from an empty list,
    // which the decoded value does not show.
    if (raw) *raw = o.out;
    return ParseLine(o.out);
  }
  // Records a failure but carries on when the answer is an error or does not decode, and then
  // returns whatever T holds by default. Callers that index into a list should assert its size
  // first.
  template <class T>
  T Body(const v1::Result& r) {
    EXPECT_EQ(r.status, "ok") << (r.error ? r.error->code + " " + r.error->message : "");
    T out;
    EXPECT_FALSE(base::json::Decode(r.result.text, out)) << r.result.text;
    return out;
  }
  // The stored answer is named by operation and lower-case type. Op(4) with LIST_PUBLIC_SHARES,
  // for instance, is looked up as that id followed by .list_public_shares.json.
  bool StoredUnder(const std::string& op, const std::string& type) {
    return fs::exists(dir_ + "/results/results/" + op + "." + base::ToLower(type) + ".json");
  }

  base::Command Mail(const std::string& command) const {
    base::Command cmd;
    cmd.path = TORVEX_MAIL_PATH;
    cmd.args = {"-config", dir_ + "/etc/server.json", command};
    cmd.env = {"PATH=/usr/bin:/bin"};
    return cmd;
  }
  void StartLoop() {
    base::Result<base::Process> started = Mail("public-loop").start(base::Background());
    ASSERT_TRUE(started) << started.error().text();
    loop_.emplace(std::move(*started));
  }
  // Does nothing when no loop is running. The member is cleared before the assertions so that
  // TearDown does not signal a process already reaped, and the SIGKILL status shows that the loop
  // had not ended on its own.
  void StopLoop() {
    if (!loop_) return;
    (void)loop_->signal(SIGKILL);
    base::Result<base::ProcessState> ended = loop_->wait();
    loop_.reset();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
  }
  // Waits until the relay holds `count` mails in all.
  std::vector<testing::ReceivedMessage> WaitFor(std::size_t count) {
    // The count covers the whole test, not the mails since the last call: after two mails, one
    // more is awaited with 3. A timeout fails the test and gives an empty vector.
    base::Result<std::vector<testing::ReceivedMessage>> got = sink_->WaitFor(count, 40s);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<testing::ReceivedMessage>{};
  }
  // The sink may hold a message while its job file is still there, so tests wait here before they
  // count jobs or change the share again. After 20 seconds the leftover count is reported as a
  // failure.
  void WaitDrained(const std::string& outbox) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Jobs(outbox) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Jobs(outbox), 0u) << outbox;
  }
  // The recipient and token of a mailed link.
  static std::pair<std::string, std::string> TokenOf(const testing::ReceivedMessage& m) {
    const std::size_t at = m.content.find("?invite=");
    EXPECT_NE(at, std::string::npos) << m.content;
    if (at == std::string::npos || m.rcpt_tos.empty()) return {};
    return {m.rcpt_tos[0], m.content.substr(at + 8, 43)};
  }
  // The store as a reader of the records.
  channel::Store& Store() {
    // The root is set on each call because state_ is not known until SetUp. No authority or token
    // key is given, so use this store for reading records and leave creating to the worker.
    store_.Root = state_;
    return store_;
  }

  std::string sink_dir_;
  std::string state_;
  std::string base_url_ = "https://share.example/";
  std::optional<testing::SmtpSink> sink_;
  std::optional<base::Process> loop_;
  channel::Store store_;
};

// Returns object members without the outer braces, so a caller can put its own members in front
// and close the object itself. With no recipients the key is left out altogether, and extra has to
// start with its own comma.
std::string ShareDeclaration(const std::string& slug, const std::string& recipients,
                             const std::string& extra = "") {
  return fmt::format(
      R"("repo_id":"{}","source_root":"docs","slug":"{}"{}{},"object_map":[)"
      R"({{"public_id":"abcdefghij012345","repo_path":"docs/a.txt","display_name":"a.txt"}}])",
      kRepo, slug, recipients.empty() ? "" : ",\"recipients\":[" + recipients + "]", extra);
}

// The steps build on each other: the sink's total grows from 2 to 3 to 6 mails, and later checks
// depend on the tokens and messages collected earlier. A step added in between has to adjust those
// totals.
TEST_F(ChannelTicketsE2E, SharesFromCreateToDelete) {
  // Nothing shared yet.
  const std::string list = fmt::format(R"({{"repo_id":"{}"}})", kRepo);
  v1::Result none = Send("LIST_PUBLIC_SHARES", list, Op(1), Req(1));
  // An empty share list is printed as null, while an empty upload channel list is printed as [].
  // Both forms are pinned as text because they decode alike.
  EXPECT_EQ(none.result.text, R"({"shares":null})");

  const std::string create =
      "{\"include_state\":true,\"manage_invitations\":true,\"invitation_message\":\"Zdjęcia\"," +
      ShareDeclaration("wakacje", R"("Ann@Example.org","bob@example.org")") + "}";
  std::string first_raw;
  v1::Result created = Send("CREATE_PUBLIC_SHARE", create, Op(2), Req(2), kClient, &first_raw);
  auto made = Body<v1::PublicShareResult>(created);
  EXPECT_EQ(made.channel_id, Op(2));
  EXPECT_EQ(made.alias, "kasia");
  EXPECT_EQ(made.recipient_deliveries, 2);
  ASSERT_TRUE(made.state_receipt);
  EXPECT_EQ(made.state_receipt->repo_display_name, "Repo 7a7a");
  ASSERT_TRUE(made.state_receipt->share);
  // The request did carry a message. The receipt leaves it blank, and the listing that asks for
  // invitations further down shows that it was stored all the same.
  EXPECT_EQ(made.state_receipt->share->invitation_message, "");
  EXPECT_EQ(Jobs(state_ + "/outbox"), 2u);
  // The same request again gets the same bytes, and queues nothing more.
  std::string replay_raw;
  // Operation, request and payload are all unchanged, so the answer has to come back identical.
  // The loop has not been started yet, which is why the two jobs can still be counted.
  Send("CREATE_PUBLIC_SHARE", create, Op(2), Req(2), kClient, &replay_raw);
  EXPECT_EQ(replay_raw, first_raw);
  EXPECT_EQ(Jobs(state_ + "/outbox"), 2u);

  StartLoop();
  std::vector<testing::ReceivedMessage> mails = WaitFor(2);
  ASSERT_EQ(mails.size(), 2u);
  WaitDrained(state_ + "/outbox");
  const channel::Record stored = *Store().load(Op(2));
  std::map<std::string, std::string> tokens;
  for (const testing::ReceivedMessage& m : mails) {
    auto [to, token] = TokenOf(m);
    EXPECT_NE(m.content.find("https://share.example/kasia/wakacje?invite="), std::string::npos);
    // Kept by lower-case address so that the resend further down can be held against the tokens
    // first mailed.
    tokens[base::ToLower(to)] = token;
    bool matched = false;
    for (const channel::RecipientCredential& c : stored.Recipients) {
      if (c.email == base::ToLower(to)) matched = c.token_sha256 == base::Sha256Hex(token);
    }
    EXPECT_TRUE(matched) << to;
  }

  // Listing: the link, and the message only when asked for.
  auto plain = Body<v1::ListPublicSharesResult>(Send("LIST_PUBLIC_SHARES", list, Op(3), Req(3)));
  ASSERT_EQ(plain.shares.size(), 1u);
  EXPECT_EQ(plain.shares[0].public_url, "https://share.example/kasia/wakacje");
  EXPECT_EQ(plain.shares[0].invitation_message, "");
  EXPECT_FALSE(plain.can_manage_invitations);
  auto full = Body<v1::ListPublicSharesResult>(
      Send("LIST_PUBLIC_SHARES",
           fmt::format(R"({{"include_invitations":true,"repo_id":"{}"}})", kRepo), Op(4), Req(4)));
  EXPECT_EQ(full.shares[0].invitation_message, "Zdjęcia");
  EXPECT_TRUE(full.can_manage_invitations);

  // One more recipient: one more mail.
  const std::string update = fmt::format(
      R"({{"channel_id":"{}","manage_invitations":true,"invitation_message":"Zdjęcia",{}}})", Op(2),
      ShareDeclaration("wakacje", R"("ann@example.org","bob@example.org","cyd@example.org")"));
  // Two of the three addresses are already on the share, one of them now in different case, so a
  // single delivery is due. Without include_state the answer has no receipt.
  auto updated = Body<v1::PublicShareResult>(Send("UPDATE_PUBLIC_SHARE", update, Op(5), Req(5)));
  EXPECT_EQ(updated.recipient_deliveries, 1);
  EXPECT_FALSE(updated.state_receipt);
  ASSERT_EQ(WaitFor(3).size(), 3u);
  WaitDrained(state_ + "/outbox");

  // A resend mails the earlier tokens once; its repeat meets the receipts.
  const std::string resend = fmt::format(
      R"({{"channel_id":"{}","manage_invitations":true,"invitation_message":"Zdjęcia",)"
      R"("resend_invitations":true,{}}})",
      Op(2),
      ShareDeclaration("wakacje", R"("ann@example.org","bob@example.org","cyd@example.org")"));
  auto resent = Body<v1::PublicShareResult>(Send("UPDATE_PUBLIC_SHARE", resend, Op(6), Req(6)));
  EXPECT_EQ(resent.recipient_deliveries, 3);
  std::vector<testing::ReceivedMessage> all = WaitFor(6);
  ASSERT_EQ(all.size(), 6u);
  // Messages 0 to 2 came from the create and the update, so the resend fills 3 to 5. The recipient
  // added by the update is not in the token map, and that token is not compared.
  for (std::size_t i = 3; i < 6; ++i) {
    auto [to, token] = TokenOf(all[i]);
    if (tokens.contains(base::ToLower(to))) {
      EXPECT_EQ(tokens[base::ToLower(to)], token) << to;
    }
  }
  WaitDrained(state_ + "/outbox");
  // A repeat of the resend that finds no stored answer (its answer was lost
  // on the way) meets the receipts of the mails already sent.
  fs::remove(dir_ + "/results/results/" + Op(6) + ".update_public_share.json");
  auto repeated = Body<v1::PublicShareResult>(Send("UPDATE_PUBLIC_SHARE", resend, Op(6), Req(6)));
  EXPECT_EQ(repeated.recipient_deliveries, 3);
  EXPECT_EQ(Jobs(state_ + "/outbox"), 0u);
  // Nothing signals that a mail was not sent, so the test waits a while with the loop still
  // running. Stopping the loop before this point would make the check of six mails meaningless.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sink_->messages()->size(), 6u);
  StopLoop();

  // Revoke and delete, with receipts.
  const std::string by_id = fmt::format(R"({{"channel_id":"{}","include_state":true}})", Op(2));
  auto revoked = Body<v1::PublicShareResult>(Send("REVOKE_PUBLIC_SHARE", by_id, Op(8), Req(9)));
  EXPECT_EQ(revoked.state, "revoked");
  // Revoking keeps the share and shows its new state in the receipt. Deleting, below, still names
  // the realm and repository but has no share left to show.
  ASSERT_TRUE(revoked.state_receipt && revoked.state_receipt->share);
  EXPECT_EQ(revoked.state_receipt->share->state, "revoked");
  auto deleted = Body<v1::PublicShareResult>(Send("DELETE_PUBLIC_SHARE", by_id, Op(9), Req(10)));
  EXPECT_EQ(deleted.state, "deleted");
  ASSERT_TRUE(deleted.state_receipt);
  EXPECT_EQ(deleted.state_receipt->realm_id, kRealm);
  EXPECT_EQ(deleted.state_receipt->repo_display_name, "Repo 7a7a");
  EXPECT_FALSE(deleted.state_receipt->share);
  EXPECT_EQ(Jobs(state_ + "/outbox"), 0u);
}

// The loop is not started in this test, so a queued job stays in the outbox until the delete
// removes it and the counts of 1 and 0 do not depend on timing.
TEST_F(ChannelTicketsE2E, SharePasswordKeptAndPendingMailGoneWithTheShare) {
  const std::string hash =
      "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
      "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";
  const std::string open =
      "{" + ShareDeclaration("otwarte", "", ",\"password_hash\":\"" + hash + "\"") + "}";
  auto made = Body<v1::PublicShareResult>(Send("CREATE_PUBLIC_SHARE", open, Op(1), Req(1)));
  // The update names no password hash and asks to keep the present one. The listing has to go on
  // showing the share as protected.
  const std::string keep = fmt::format(R"({{"channel_id":"{}","keep_password":true,{}}})", Op(1),
                                       ShareDeclaration("otwarte", ""));
  Body<v1::PublicShareResult>(Send("UPDATE_PUBLIC_SHARE", keep, Op(2), Req(2)));
  auto listed = Body<v1::ListPublicSharesResult>(
      Send("LIST_PUBLIC_SHARES", fmt::format(R"({{"repo_id":"{}"}})", kRepo), Op(3), Req(3)));
  ASSERT_EQ(listed.shares.size(), 1u);
  EXPECT_TRUE(listed.shares[0].password_protected);

  // Mail still pending when the share goes is taken with it.
  const std::string closed = "{" + ShareDeclaration("zamkniete", R"("ann@example.org")") + "}";
  Body<v1::PublicShareResult>(Send("CREATE_PUBLIC_SHARE", closed, Op(4), Req(4)));
  EXPECT_EQ(Jobs(state_ + "/outbox"), 1u);
  Body<v1::PublicShareResult>(
      Send("DELETE_PUBLIC_SHARE", fmt::format(R"({{"channel_id":"{}"}})", Op(4)), Op(5), Req(5)));
  EXPECT_EQ(Jobs(state_ + "/outbox"), 0u);
}

TEST_F(ChannelTicketsE2E, AMutationsReceiptCarriesTheListedShareWithItsAddress) {
  // This base URL has no trailing slash, unlike the default one, and the addresses expected below
  // still have exactly one slash before the alias. Configure has to run again for the change to
  // reach server.json.
  base_url_ = "https://links.example.org";
  Configure(true);
  const std::string hash =
      "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
      "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";
  const std::string folder = fmt::format(
      R"({{"include_state":true,"repo_id":"{}","source_root":"docs","slug":"cala-teczka",)"
      R"("object_map":null}})",
      kRepo);
  // The order is part of the data: case n is sent under Op(n), so the fourth case updates Op(3),
  // the share made by the third. Inserting a case earlier means changing that id.
  struct Case {
    std::string type, payload, slug;
  } cases[] = {
      {"CREATE_PUBLIC_SHARE", "{\"include_state\":true," + ShareDeclaration("otwarte", "") + "}",
       "otwarte"},
      {"CREATE_PUBLIC_SHARE", folder, "cala-teczka"},
      {"CREATE_PUBLIC_SHARE",
       "{\"include_state\":true," +
           ShareDeclaration("haslo", "", ",\"password_hash\":\"" + hash + "\"") + "}",
       "haslo"},
      {"UPDATE_PUBLIC_SHARE",
       fmt::format(R"({{"channel_id":"{}","keep_password":true,"include_state":true,{}}})", Op(3),
                   ShareDeclaration("haslo", "")),
       "haslo"},
  };
  std::map<std::string, v1::PublicShareSummary> received;
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    v1::Result answered = Send(c.type, c.payload, Op(n), Req(n));
    EXPECT_FALSE(answered.Validate()) << answered.result.text;
    auto made = Body<v1::PublicShareResult>(answered);
    ASSERT_TRUE(made.state_receipt && made.state_receipt->share) << answered.result.text;
    const v1::PublicShareSummary& share = *made.state_receipt->share;
    // Alias and slug are plain segments: their escaped forms are themselves.
    EXPECT_EQ(share.public_url, "https://links.example.org/kasia/" + c.slug) << c.type;
    EXPECT_EQ(share.invitation_message, "");
    // The map is keyed by channel, so the update replaces the receipt of the create before it.
    // Four requests leave three entries, which matches the three shares listed below.
    received[share.channel_id] = share;
  }
  EXPECT_TRUE(received[Op(3)].password_protected);
  // A null object map in the request reads back as an empty one.
  EXPECT_TRUE(received[Op(2)].object_map.empty());

  // The last receipt of each share is the summary the listing gives.
  auto listed = Body<v1::ListPublicSharesResult>(
      Send("LIST_PUBLIC_SHARES", fmt::format(R"({{"repo_id":"{}"}})", kRepo), Op(9), Req(9)));
  ASSERT_EQ(listed.shares.size(), 3u);
  for (const v1::PublicShareSummary& share : listed.shares) {
    // Compares whole summaries, so a field filled in by the listing but not by the receipt, or the
    // other way round, fails here.
    EXPECT_EQ(share, received[share.channel_id]) << share.slug;
  }
}

TEST_F(ChannelTicketsE2E, ShareRefusalsRetriesAndUnavailability) {
  const std::string first = "{" + ShareDeclaration("zajete", R"("ann@example.org")") + "}";
  Body<v1::PublicShareResult>(Send("CREATE_PUBLIC_SHARE", first, Op(1), Req(1)));
  // The slug is the realm's already: refused, stored, replayed.
  const std::string again = "{" + ShareDeclaration("zajete", "") + "}";
  // A new operation id makes this a second share asking for the same slug, not a repeat of the
  // first request.
  v1::Result taken = Send("CREATE_PUBLIC_SHARE", again, Op(2), Req(2));
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(taken.error->code, "PUBLIC_SHARE_REJECTED");
  EXPECT_EQ(taken.error->message, "public share request was rejected");
  EXPECT_TRUE(StoredUnder(Op(2), "CREATE_PUBLIC_SHARE"));
  EXPECT_EQ(Send("CREATE_PUBLIC_SHARE", again, Op(2), Req(2)).error->code, "PUBLIC_SHARE_REJECTED");

  // An outbox that cannot be written: retried, not stored; after the
  // repair the same operation mails the same token.
  fs::remove_all(state_ + "/outbox");
  // A plain file where the directory belongs makes queueing fail. Removing the old outbox also
  // drops the first share's pending mail, so the loop started below has a single mail to send.
  WriteText(state_ + "/outbox", "not a directory", 0600);
  const std::string mailed = "{" + ShareDeclaration("poczta", R"("bob@example.org")") + "}";
  v1::Result retry = Send("CREATE_PUBLIC_SHARE", mailed, Op(3), Req(3));
  ASSERT_TRUE(retry.error);
  EXPECT_EQ(retry.error->code, "PUBLIC_SHARE_RETRY");
  // A temporary failure must not be stored, or the repeat under the same operation would be
  // answered with the old error instead of being carried out.
  EXPECT_FALSE(StoredUnder(Op(3), "CREATE_PUBLIC_SHARE"));
  // The share was recorded before its mail failed to queue, so the credential can be read already.
  // The repeat has to keep it, and the mailed token has to hash to it.
  const std::string credential = Store().load(Op(3))->Recipients.at(0).token_sha256;
  fs::remove(state_ + "/outbox");
  auto repaired = Body<v1::PublicShareResult>(Send("CREATE_PUBLIC_SHARE", mailed, Op(3), Req(3)));
  EXPECT_EQ(repaired.recipient_deliveries, 1);
  EXPECT_EQ(Store().load(Op(3))->Recipients.at(0).token_sha256, credential);
  StartLoop();
  std::vector<testing::ReceivedMessage> mails = WaitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(base::Sha256Hex(TokenOf(mails[0]).second), credential);
  StopLoop();

  Configure(false);
  v1::Result off =
      Send("LIST_PUBLIC_SHARES", fmt::format(R"({{"repo_id":"{}"}})", kRepo), Op(4), Req(4));
  ASSERT_TRUE(off.error);
  EXPECT_EQ(off.error->code, "PUBLIC_SHARE_UNAVAILABLE");
  // Being switched off is stored as a final answer, in contrast to the failed queueing above.
  EXPECT_TRUE(StoredUnder(Op(4), "LIST_PUBLIC_SHARES"));
  // The upload section is still configured here, so this shows that turning public shares off
  // takes the upload requests with it.
  v1::Result uploads_off = Send("LIST_QUARANTINE", "{}", Op(5), Req(5));
  ASSERT_TRUE(uploads_off.error);
  EXPECT_EQ(uploads_off.error->code, "UPLOAD_CHANNEL_UNAVAILABLE");
}

// Unlike ShareDeclaration this returns a complete object. The extra members go between slug and
// recipients and have to begin with a comma.
std::string UploadDeclaration(const std::string& slug, const std::string& extra = "") {
  return fmt::format(
      R"({{"authority_repo_id":"{}","slug":"{}"{},"recipients":["carl@example.org"]}})", kRepo,
      slug, extra);
}

TEST_F(ChannelTicketsE2E, UploadChannelsMakeTheirRepositoriesOnce) {
  repoworker::testing::AuthorityRecords records(wc());
  // The quarantine repository's id follows from the realm alone, so it is known before a channel
  // exists and is the same for both channels made below.
  const std::string trash = channel::TrashRepositoryID(kRealm);
  auto listed = Body<v1::ListUploadChannelsResult>(
      Send("LIST_UPLOAD_CHANNELS", fmt::format(R"({{"authority_repo_id":"{}"}})", kRepo), Op(1),
           Req(1)));
  EXPECT_TRUE(listed.channels.empty());

  // A mail queueing that fails first: the repeat reaches the same objects.
  WriteText(state_ + "/upload-outbox", "not a directory", 0600);
  v1::Result failed = Send("CREATE_UPLOAD_CHANNEL", UploadDeclaration("skrzynka"), Op(2), Req(2));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "UPLOAD_CHANNEL_RETRY");
  fs::remove(state_ + "/upload-outbox");
  auto made = Body<v1::UploadChannelResult>(
      Send("CREATE_UPLOAD_CHANNEL", UploadDeclaration("skrzynka"), Op(2), Req(2)));
  // The failed attempt and its repeat share one operation id, and the shelf's id is derived from
  // it, so the repeat comes to the same repository instead of making a second one.
  EXPECT_EQ(made.upload_repo_id, Derived(Op(2)));
  EXPECT_EQ(made.trash_repo_id, trash);
  EXPECT_EQ(made.recipient_deliveries, 1);
  EXPECT_EQ(made.upload_repo_url,
            "svn+ssh://_torvex-data@files.example.org/repos/" + Derived(Op(2)));
  // The worker's changes to the records reach this working copy through an update; without it the
  // reads below could miss them.
  Tool("svn", {"update", "-q", wc()});
  EXPECT_EQ(records.Record(trash).display_name, "Kwarantanna");
  EXPECT_EQ(records.Record(trash).purpose, "upload_trash");
  EXPECT_EQ(records.Record(made.upload_repo_id).display_name, "Półka skrzynka");
  EXPECT_EQ(records.Record(made.upload_repo_id).purpose, "upload_shelf");
  // The client's entry for the new shelf points back to the repository the channel was declared
  // for.
  EXPECT_EQ(records.Entry(kClient, made.upload_repo_id).parent_repo_id, kRepo);
  EXPECT_TRUE(fs::exists(dir_ + "/repos/" + made.upload_repo_id + "/format"));
  ASSERT_EQ(RunCommand(Mail("send")).status, 0);
  ASSERT_EQ(WaitFor(1).size(), 1u);

  auto second = Body<v1::UploadChannelResult>(
      Send("CREATE_UPLOAD_CHANNEL", UploadDeclaration("druga"), Op(3), Req(3)));
  EXPECT_EQ(second.trash_repo_id, trash);
  // Counts record files by the quarantine id their names begin with. Two channels in one realm
  // have to leave exactly one.
  std::size_t trash_records = 0;
  for (const auto& e : fs::directory_iterator(wc() + "/admin/repositories")) {
    trash_records += e.path().filename().string().starts_with(trash);
  }
  EXPECT_EQ(trash_records, 1u);

  // Update keeps the authority repository and the slug; another kind is refused.
  const std::string moved = fmt::format(
      R"({{"channel_id":"{}","authority_repo_id":"{}","slug":"gdzieindziej","recipients":["carl@example.org","dora@example.org"]}})",
      Op(2), kOtherRepo);
  auto updated = Body<v1::UploadChannelResult>(Send("UPDATE_UPLOAD_CHANNEL", moved, Op(4), Req(4)));
  EXPECT_EQ(updated.slug, "skrzynka");
  EXPECT_EQ(updated.recipient_deliveries, 1);
  EXPECT_EQ(Store().GetUpload(Op(2))->Manifest->AuthorityRepoID, kRepo);
  // A changed kind is refused outright, in contrast to the repository and slug above, which are
  // quietly kept.
  const std::string slots = fmt::format(
      R"({{"channel_id":"{}","authority_repo_id":"{}","slug":"skrzynka","kind":"slots","recipients":["carl@example.org"]}})",
      Op(2), kRepo);
  v1::Result refused = Send("UPDATE_UPLOAD_CHANNEL", slots, Op(5), Req(5));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "UPLOAD_CHANNEL_REJECTED");

  std::string raw;
  Send("LIST_UPLOAD_CHANNELS", fmt::format(R"({{"authority_repo_id":"{}"}})", kOtherRepo), Op(6),
       Req(6), kOtherClient, &raw);
  EXPECT_NE(raw.find(R"("result":{"channels":[]})"), std::string::npos) << raw;
  listed = Body<v1::ListUploadChannelsResult>(
      Send("LIST_UPLOAD_CHANNELS", fmt::format(R"({{"authority_repo_id":"{}"}})", kRepo), Op(7),
           Req(7)));
  EXPECT_EQ(listed.channels.size(), 2u);

  const std::string by_id = fmt::format(R"({{"channel_id":"{}"}})", Op(3));
  EXPECT_EQ(
      Body<v1::UploadChannelResult>(Send("REVOKE_UPLOAD_CHANNEL", by_id, Op(8), Req(8))).state,
      "revoked");
  EXPECT_EQ(
      Body<v1::UploadChannelResult>(Send("DELETE_UPLOAD_CHANNEL", by_id, Op(9), Req(9))).state,
      "deleted");
}

TEST_F(ChannelTicketsE2E, ARefusedUploadDeclarationLeavesNothingBehind) {
  // The snapshots are taken before the refused request, so repositories or backend files made
  // ahead of the check would show up as a difference.
  const std::set<std::string> repos = Files(dir_ + "/repos");
  const std::set<std::string> backend = Files(dir_ + "/results/backend");
  v1::Result bogus = Send("CREATE_UPLOAD_CHANNEL",
                          UploadDeclaration("skrzynka", R"(,"kind":"bogus")"), Op(1), Req(1));
  ASSERT_TRUE(bogus.error);
  EXPECT_EQ(bogus.error->code, "UPLOAD_CHANNEL_REJECTED");
  EXPECT_EQ(Files(dir_ + "/repos"), repos);
  EXPECT_EQ(Files(dir_ + "/results/backend"), backend);
  EXPECT_FALSE(fs::exists(state_ + "/addresses/kasia/skrzynka.json"));
  EXPECT_FALSE(fs::exists(state_ + "/slugs/" + std::string(kRealm) + "/skrzynka.json"));
  // The refused request used the same slug, so this succeeds only if the refusal did not reserve
  // it.
  auto made = Body<v1::UploadChannelResult>(
      Send("CREATE_UPLOAD_CHANNEL", UploadDeclaration("skrzynka"), Op(2), Req(2)));
  EXPECT_EQ(made.slug, "skrzynka");
}

// The pipeline as the server runs it: the worker as the state account, the
// intake written by the link web program's account, a real clamscan.
class ChannelPipelineE2E : public ChannelTicketsE2E {
 protected:
  void SetUp() override {
    ChannelTicketsE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base::Result<StateAccount> state = EnsureStateAccounts();
    ASSERT_TRUE(state) << state.error().text();
    account_ = *state;
    base::Result<StateAccount> links = EnsureLinksAccount();
    ASSERT_TRUE(links) << links.error().text();
    links_ = *links;
    worker_ = dir_ + "/libexec/torvex-worker";
    const std::string av = dir_ + "/av";
    fs::create_directories(av);
    // A signature line holds the MD5, the size in bytes and a name. The size of the 39-byte sample
    // includes its newline, so a change to the sample's text carries through to both values by
    // itself.
    WriteText(av + "/test.hdb", base::Md5Hex(kSample) + ":" + std::to_string(std::strlen(kSample)) +
                                    ":Torvex.Test.Sample\n");
    // This is the path Configure names as the scanner command. Through exec the script's exit
    // status is that of clamscan, which the worker then sees directly.
    WriteText(av + "/scan.sh",
              "#!/bin/sh\nexec /usr/bin/clamscan --no-summary -d " + av + "/test.hdb \"$@\"\n",
              0755);
  }
  // The order matters: the whole tree goes to the state account first, and the intake is then
  // given back to the links account. The other way round the intake would end up with the wrong
  // owner.
  void HandOver() {
    ChownTree(dir_, account_);
    fs::create_directories(dir_ + "/intake");
    Tool("chown", {"-R", "-h", fmt::format("{}:_torvex-public", links_.uid), dir_ + "/intake"});
    Tool("chmod", {"0770", dir_ + "/intake"});
  }
  Outcome AsState(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& login = "_torvex-state") {
    // Run before each command because the test writes files in between, such as intake entries and
    // the quarantine directory, under its own account.
    HandOver();
    // After sh -c and its script, "sh" becomes $0 and dir_ becomes $1. The words that switch to
    // the login come next, then the worker and its arguments.
    std::vector<std::string> argv = {"/bin/sh", "-c", kLibexecScript, "sh", dir_};
    for (const std::string& a : AsStateAccount(login)) argv.push_back(a);
    argv.push_back(worker_);
    argv.insert(argv.end(), args.begin(), args.end());
    base::Command cmd = NamespaceCommand(argv);
    cmd.stdin_from = base::Input::Bytes(input);
    return RunCommand(cmd, 120s);
  }
  // The counterpart of Send for this fixture: the same ticket on standard input, but with the
  // worker started under the client login instead of the state one.
  v1::Result Ask(const std::string& type, const std::string& payload, const std::string& op,
                 const std::string& req, const std::string& client = kClient) {
    Outcome o = AsState({"repository-control", client}, Ticket(type, payload, op, req, client),
                        "_torvex-client");
    EXPECT_EQ(o.status, 0) << type << ": " << o.err;
    return ParseLine(o.out);
  }

  StateAccount account_, links_;
  std::string worker_;
};

TEST_F(ChannelPipelineE2E, ShelfAndQuarantineOfWhatTheChannelReceived) {
  auto made = Body<v1::UploadChannelResult>(
      Ask("CREATE_UPLOAD_CHANNEL", UploadDeclaration("drop"), Op(1), Req(1)));
  const std::string up1 = "0f0f0f0f-0000-4000-8000-000000000001";
  const std::string up2 = "0f0f0f0f-0000-4000-8000-000000000002";
  const base::Time now = base::Clock::SystemNow();
  // The entries have to be written before the reap command, whose hand-over gives them to the
  // links account. The first holds harmless text, the second the sample that the signature file
  // knows.
  uploadworker::testing::WriteIntake(dir_ + "/intake", {up1, made.channel_id, "c.pdf", "",
                                                        "clean pdf", std::string(64, 'e'), now});
  uploadworker::testing::WriteIntake(
      dir_ + "/intake", {up2, made.channel_id, "bad.bin", "", kSample, std::string(64, 'e'), now});
  Outcome reaped = AsState({"upload-reap"});
  ASSERT_EQ(reaped.status, 0) << reaped.err;
  // The harmless upload goes to the shelf and the sample to quarantine; the later listings check
  // that split.
  EXPECT_EQ(reaped.out, "accepted=1 rejected=1 failed=0\n");
  Outcome seeded = AsState({"upload-seed-reject", "-alias", "kasia", "-name", "eicar.com"});
  ASSERT_EQ(seeded.status, 0) << seeded.err;

  const std::string shelf = fmt::format(R"({{"channel_id":"{}"}})", made.channel_id);
  auto items = Body<v1::ListShelfResult>(Ask("LIST_SHELF", shelf, Op(2), Req(2)));
  ASSERT_EQ(items.items.size(), 1u);
  EXPECT_EQ(items.items[0].upload_id, up1);
  EXPECT_EQ(items.items[0].original_name, "c.pdf");
  EXPECT_GT(items.items[0].revision, 0);
  v1::Result foreign = Ask("LIST_SHELF", shelf, Op(3), Req(3), kOtherClient);
  ASSERT_TRUE(foreign.error);
  EXPECT_EQ(foreign.error->code, "UPLOAD_CHANNEL_REJECTED");

  auto waiting = Body<v1::ListQuarantineResult>(Ask("LIST_QUARANTINE", "{}", Op(4), Req(4)));
  // One entry is the rejected upload and the other the seeded one.
  ASSERT_EQ(waiting.items.size(), 2u);
  std::string seed_id;
  for (const v1::QuarantineItem& item : waiting.items) {
    // A little time has passed since the entries were received, so the remaining time is just
    // under 48 hours and must not be cut down to 47.
    EXPECT_EQ(item.remaining_hours, 48) << item.upload_id;
    // The id of the seeded entry is not taken from the command's output, so it is found as the one
    // that is not up2.
    if (item.upload_id != up2) seed_id = item.upload_id;
  }
  ASSERT_FALSE(seed_id.empty());
  EXPECT_TRUE(
      Body<v1::ListQuarantineResult>(Ask("LIST_QUARANTINE", "{}", Op(5), Req(5), kOtherClient))
          .items.empty());

  const std::string fetch = fmt::format(R"({{"upload_id":"{}"}})", up2);
  auto fetched = Body<v1::FetchQuarantineResult>(Ask("FETCH_QUARANTINE", fetch, Op(6), Req(6)));
  EXPECT_EQ(std::string(fetched.payload.begin(), fetched.payload.end()), kSample);
  EXPECT_EQ(fetched.original_name, "bad.bin");
  // A client of another realm gets the same "not found" as for an entry that does not exist. The
  // hide must also have no effect, since the owner still hides the entry below.
  for (const char* type : {"FETCH_QUARANTINE", "HIDE_QUARANTINE"}) {
    v1::Result theirs = Ask(type, fetch, Op(7), Req(7), kOtherClient);
    ASSERT_TRUE(theirs.error) << type;
    EXPECT_EQ(theirs.error->code, "UPLOAD_CHANNEL_RETRY");
    EXPECT_EQ(theirs.error->message, "quarantine item not found");
  }
  // Starting at 20 gives Op(21) and Op(22), which no other request in this test uses.
  int n = 20;
  for (const std::string& id : {up2, seed_id}) {
    ++n;
    auto hidden = Body<v1::HideQuarantineResult>(
        Ask("HIDE_QUARANTINE", fmt::format(R"({{"upload_id":"{}"}})", id), Op(n), Req(n)));
    EXPECT_EQ(hidden.upload_id, id);
  }
  EXPECT_TRUE(
      Body<v1::ListQuarantineResult>(Ask("LIST_QUARANTINE", "{}", Op(9), Req(9))).items.empty());
  // A new operation id makes the worker look the entry up again, so this shows what hiding did and
  // not an earlier answer.
  v1::Result gone = Ask("FETCH_QUARANTINE", fetch, Op(10), Req(10));
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->message, "quarantine item not found");
}

TEST_F(ChannelPipelineE2E, AFetchIsNotKeptPastTheEntrysExpiry) {
  // An entry received 48 hours less two seconds ago.
  uploadworker::Reaper seeder;
  seeder.TrashRoot = dir_ + "/trash";
  fs::create_directories(seeder.TrashRoot);
  ::chmod(seeder.TrashRoot.c_str(), 0700);
  // Written straight into the trash directory by the test process, because the entry needs a
  // chosen time of receipt. About two seconds are left, and the first fetch has to finish within
  // them.
  base::Result<uploadworker::Index> seeded =
      seeder.SeedReject(kRealm, "late.com", base::Clock::SystemNow().add(-(48h - 2s)));
  ASSERT_TRUE(seeded) << seeded.error().text();
  const std::string fetch = fmt::format(R"({{"upload_id":"{}"}})", seeded->UploadID);
  auto fetched = Body<v1::FetchQuarantineResult>(Ask("FETCH_QUARANTINE", fetch, Op(1), Req(1)));
  EXPECT_EQ(std::string(fetched.payload.begin(), fetched.payload.end()), avscan::kEicarTestString);
  std::this_thread::sleep_for(2500ms);
  // Operation and request are those of the successful fetch. Had that answer been kept, it would
  // be replayed here with the content although the entry has run out.
  v1::Result expired = Ask("FETCH_QUARANTINE", fetch, Op(1), Req(1));
  ASSERT_TRUE(expired.error);
  EXPECT_EQ(expired.error->message, "quarantine item not found");
  // Searches the stored results for the content in both forms it could take, Base64 as in an
  // encoded answer and plain text.
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/results")) {
    if (!e.is_regular_file()) continue;
    const std::string text = Read(e.path());
    EXPECT_EQ(text.find(base::Base64Encode(std::string(avscan::kEicarTestString))),
              std::string::npos)
        << e.path();
    EXPECT_EQ(text.find("X5O!P%@AP"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace torvex::e2e
