/*
 * Exercises the client side of the helper exchange over loopback against a DeployHelper whose
 * answers the tests can script. The fixture makes a worker key pair and gives the public half to
 * the helper; each test then calls the client with that helper's port and a host key to pin, and
 * checks the result. Where a login or request must be refused, the helper's command count shows
 * that nothing ran. Scripted answers repeat the ids of the fixture's request, because the client
 * compares them. Dialling without a listener and key comparison are tested without the fixture.
 */
#include "pkg/deploy/helper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "pkg/sshkey/testing.hpp"
#include "tests/harness/deploy_helper.hpp"

namespace torvex::deploy {
namespace {

using e2e::DeployHelper;
using e2e::HelperReply;

HelperReply Reply(std::string out, std::string err = "", int status = 0) {
  return HelperReply{
      .out = std::move(out), .err = std::move(err), .exit_status = status, .stall = false};
}

class HelperTest : public ::testing::Test {
 protected:
  // The order matters: the helper is built from the public key text, so the pair must exist first.
  // The assertion stops before an empty result is dereferenced, and a fatal failure here keeps the
  // test body from running with no signer or helper.
  void SetUp() override {
    const std::string path = keys_.Generate("worker", "ed25519", "");
    worker_public_ = sshkey::testing::ReadText(path + ".pub");
    base::Result<sshkey::PrivateKey> parsed =
        sshkey::ParsePrivateKey(sshkey::testing::ReadText(path));
    ASSERT_TRUE(parsed) << parsed.error().text();
    signer_ = *std::move(parsed);
    helper_ = std::make_unique<DeployHelper>(worker_public_);
  }

  // The operation and request ids must stay equal to those written out in head(); changing one
  // side alone turns the accepted rows into mismatches.
  HelperRequest request(std::string_view action = kActionGenerateIdentity) const {
    return HelperRequest{.Schema = std::string(kHelperSchema),
                         .OperationID = "0b5f2c4e-8d7a-4b1e-9c3f-000000000001",
                         .RequestID = "d0d0d0d0-0000-4000-8000-000000000001",
                         .ClientID = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d",
                         .Action = std::string(action)};
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(helper_->port()); }
  // A valid answer to request(), before its closing brace is added.
  static std::string head() {
    return "{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"0b5f2c4e-8d7a-4b1e-9c3f-"
           "000000000001\",\"request_id\":\"d0d0d0d0-0000-4000-8000-000000000001\",\"status\":"
           "\"ok\"";
  }
  static std::string with_identity() {
    // The first brace closes the identity, the second the answer. The key text is a placeholder,
    // and the accepted rows show that the client passes it on without parsing it as a key.
    return head() + ",\"identity\":{\"public_key\":\"ssh-ed25519 AAAA x\",\"fingerprint\":\"f\"}}";
  }

  sshkey::testing::KeyDir keys_;
  std::string worker_public_;
  std::optional<sshkey::PrivateKey> signer_;
  std::unique_ptr<DeployHelper> helper_;
  base::Context ctx_ = base::Background();
};

TEST_F(HelperTest, GeneratesAnIdentityWithTheDefaultHelper) {
  base::Result<HelperResponse> got = GenerateIdentityThroughHelper(
      ctx_, address(), helper_->host_public_key(), &*signer_, request());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->Identity);
  EXPECT_EQ(got->Identity->PublicKey, helper_->last_public_key());
  EXPECT_TRUE(got->Identity->Fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(helper_->actions(), std::vector<std::string>{"generate_identity"});
}

TEST_F(HelperTest, AnswerTable) {
  // Padding with spaces makes the length the deciding factor, since white space after the object
  // is allowed: the answer plus `over` is 65537 bytes, the answer plus `exact` 65536.
  const std::string over(kHelperResponseLimit + 1 - with_identity().size(), ' ');
  const std::string exact(kHelperResponseLimit - with_identity().size(), ' ');
  struct Case {
    std::string name;
    std::string_view action;
    HelperReply reply;
    std::string want;  // empty: accepted; "*...": the error's start
  };
  // In the "status error" row, head() ends in "ok" with its quotes; cutting 3 characters leaves
  // the opening quote, to which error" is joined. The row with 1 MiB of standard error shows that
  // this stream does not count towards the 64 KiB, and the exit 1 row that a valid answer does not
  // outweigh a failed command.
  const Case cases[] = {
      {"identity", kActionGenerateIdentity, Reply(with_identity() + "\n"), ""},
      {"exactly 64 KiB", kActionGenerateIdentity, Reply(with_identity() + exact), ""},
      {"one byte over", kActionGenerateIdentity, Reply(with_identity() + over),
       "helper response exceeds 64 KiB"},
      {"much standard error", kActionGenerateIdentity,
       Reply(with_identity(), std::string(1 << 20, 'e')), ""},
      {"status error", kActionGenerateIdentity,
       Reply(head().substr(0, head().size() - 3) + "error\",\"error\":\"no disk\"}"),
       "helper response does not match request"},
      {"unknown member", kActionGenerateIdentity, Reply(head() + ",\"client_id\":\"x\"}"), "*"},
      {"exit 1 after a valid answer", kActionGenerateIdentity, Reply(with_identity(), "", 1),
       "*helper action: "},
      {"no identity", kActionGenerateIdentity, Reply(head() + "}"),
       "helper identity response is missing"},
      {"proof", kActionProveServiceAccess, Reply(head() + "}"), ""},
      {"identity in a proof", kActionProveServiceAccess, Reply(with_identity()),
       "helper proof response contains identity material"},
      {"trailing value", kActionProveServiceAccess, Reply(head() + "} {}"),
       "helper response contains trailing JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before each call, so one helper serves the whole table. The reference stays valid
    // because the rows outlive the loop.
    helper_->SetBehaviour([&](const std::string&) { return c.reply; });
    // Stays empty on success, so that both actions can be judged by the same checks below.
    base::Error err;
    if (c.action == kActionGenerateIdentity) {
      base::Result<HelperResponse> got = GenerateIdentityThroughHelper(
          ctx_, address(), helper_->host_public_key(), &*signer_, request(c.action));
      if (!got) err = got.error();
    } else {
      err = ProveServiceAccessThroughHelper(ctx_, address(), helper_->host_public_key(), &*signer_,
                                            request(c.action));
    }
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.want.front() == '*') {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.text().starts_with(c.want.substr(1))) << err.text();
      // For a bare "*" the prefix is empty and matches any text; this line then carries the row,
      // showing that the answer failed before it was compared with the request.
      EXPECT_NE(err.text(), "helper response does not match request");
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

TEST_F(HelperTest, WrongHostKeySendsNothing) {
  // Supplies a host key that is well formed but belongs to another helper, while the address still
  // leads to the fixture's. Zero commands there means the mismatch ended the exchange before the
  // request was run.
  DeployHelper other(worker_public_);
  base::Result<HelperResponse> got =
      callHelper(ctx_, address(), other.host_public_key(), &*signer_, request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "helper SSH handshake: helper host key mismatch");
  EXPECT_EQ(helper_->commands(), 0);
}

TEST_F(HelperTest, OnlyTheWorkersKeyLogsIn) {
  // Of the same type as the worker's key, so the refusal is due to the key itself and not to its
  // algorithm.
  const std::string path = keys_.Generate("stranger", "ed25519", "");
  base::Result<sshkey::PrivateKey> stranger =
      sshkey::ParsePrivateKey(sshkey::testing::ReadText(path));
  ASSERT_TRUE(stranger);
  base::Result<HelperResponse> got =
      callHelper(ctx_, address(), helper_->host_public_key(), &*stranger, request());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("helper SSH handshake: ")) << got.error().text();
  EXPECT_EQ(helper_->commands(), 0);
}

TEST_F(HelperTest, RefusedBeforeAnyConnection) {
  HelperRequest bad = request();
  // The remaining members stay valid, so the action is what gets refused. The other two calls
  // likewise spoil one argument each: a null signer, and a host key with a trailing comment, which
  // the pinned form does not admit.
  bad.Action = "shell";
  EXPECT_EQ(
      callHelper(ctx_, address(), helper_->host_public_key(), nullptr, request()).error().text(),
      "worker signer is required");
  EXPECT_EQ(callHelper(ctx_, address(), helper_->host_public_key(), &*signer_, bad).error().text(),
            "unsupported helper action \"shell\"");
  EXPECT_EQ(
      callHelper(ctx_, address(), helper_->host_public_key() + " helper", &*signer_, request())
          .error()
          .text(),
      "invalid pinned helper host key");
  EXPECT_EQ(helper_->commands(), 0);
}

TEST_F(HelperTest, StalledHelperEndsWithTheContext) {
  // With the reply marked as stalled, the call is expected to end through its context.
  helper_->SetBehaviour([](const std::string&) {
    HelperReply r = Reply("");
    r.stall = true;
    return r;
  });
  // The two seconds also have to cover connecting and the handshake, as the context bounds the
  // whole exchange.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  base::Result<HelperResponse> got =
      callHelper(ctx, address(), helper_->host_public_key(), &*signer_, request());
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrDeadlineExceeded)) << got.error().text();
}

TEST(DialTest, NoListenerGivesUpAfterTheWindow) {
  // A port nobody listens on: taken from a helper that is gone again.
  int port = 0;
  {
    // The temporary helper is destroyed at the end of the statement that reads its port, so just
    // the number survives.
    sshkey::testing::KeyDir keys;
    const std::string pub = sshkey::testing::ReadText(keys.Generate("w", "ed25519", "") + ".pub");
    port = DeployHelper(pub).port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The background context has no deadline, so the dialler's own 5 second window must end this
  // call; the test takes about that long.
  base::Result<base::Fd> fd = dialHelperWithRetry(base::Background(), address);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().text().starts_with("helper reverse forward unavailable: dial tcp " +
                                            address + ": "))
      << fd.error().text();

  // 150 ms lies well inside the 5 second window, so the context ends first and its own error is
  // expected instead of the "unavailable" text.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(150));
  fd = dialHelperWithRetry(ctx, address);
  cancel();
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), base::ErrDeadlineExceeded);
}

// `a` and `b` differ in their last member alone and still count as equal; `c` changes the blob and
// `d` the type with the blob kept, so each is shown to matter. A null key equals nothing here.
TEST(KeysEqualTest, TypeAndBlob) {
  sshkey::AuthorizedKey a{{}, "ssh-ed25519", "blob", "x"};
  sshkey::AuthorizedKey b{{}, "ssh-ed25519", "blob", ""};
  sshkey::AuthorizedKey c{{}, "ssh-ed25519", "blob2", ""};
  sshkey::AuthorizedKey d{{}, "ssh-rsa", "blob", ""};
  EXPECT_TRUE(keysEqual(&a, &b));
  EXPECT_FALSE(keysEqual(&a, &c));
  EXPECT_FALSE(keysEqual(&a, &d));
  EXPECT_FALSE(keysEqual(&a, nullptr));
}

}  // namespace
}  // namespace torvex::deploy
