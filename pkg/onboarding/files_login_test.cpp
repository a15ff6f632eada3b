/*
 * Runs both tunnel logins against bundle files in a test store, then checks the text formats of
 * the reconnect challenge and answer on their own. A login test builds a bundle, puts it at its
 * request's path, calls the handle and reads the file back, so it sees the stored state, attempts
 * and audit events as well as the returned error or grant. Expiry times are set relative to the
 * fixture's `now_`. The reconnect fixture builds on the code fixture and stores an operation that
 * has already been claimed. The format tests at the end need no store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ed25519.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/reconnect.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {
namespace {

using std::chrono::seconds;

constexpr std::string_view kRequest = "5d2c1b0a-9f8e-4d7c-8b6a-594837261504";
// Well formed but the deploy id of no stored operation, so an answer naming it decodes and then
// fails at the search.
constexpr std::string_view kOther = "5d2c1b0a-9f8e-4d7c-8b6a-594837261599";
// Has to be a valid UUID, since acceptance refuses a policy realm that does not parse as one.
constexpr std::string_view kRealm = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";
constexpr std::string_view kDeployID = "c0ffee00-1111-4222-8333-444455556666";
// A code of the right shape and its locator.
constexpr std::string_view kCode = "ABCDEFGH-ABCDEFGHIJKLMNOP";

// A store with one handle opened with the default access; tests of narrower access open their own
// handle beside it.
class LoginTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    files_ = std::make_unique<Files>(open());
  }

  // The path is spelled out here rather than taken from bundlePath, so the tests also pin the
  // layout of the store.
  std::string file(std::string_view request) {
    return path("operations/" + std::string(request) + ".json");
  }

  // An operation awaiting its tunnel with `kCode` as its code.
  Bundle waiting(std::string_view request = kRequest, base::Duration left = seconds(600)) {
    // A negative `left` makes an operation that has already expired.
    Bundle b = bundle(request, kStateAwaitingTunnel, now_->add(left), 42000);
    // Must equal the first group of `kCode`, because the login finds the operation by it.
    b.Operation.OTPLocator = "ABCDEFGH";
    // Hashed through the handle itself, so that the stored value matches under the pepper the
    // login will use.
    b.Operation.OTPHash = FilesInternal(*files_).hashOTP(kCode);
    b.Operation.ApprovedPolicy.RealmID = kRealm;
    // Differs from `kRealm`, so a test can tell the realm that was bound from the one proposed.
    b.Operation.ProposedRealmID = "9a9a9a9a-9a9a-4a9a-8a9a-9a9a9a9a9a9a";
    return b;
  }

  // An unreadable bundle marks the test as failed and yields an empty one, so the caller can go on
  // without touching a missing value.
  Bundle read(std::string_view request = kRequest) {
    base::Result<Bundle> b = FilesInternal(*files_).readBundlePathLocked(file(request));
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(Bundle{});
  }

  // Event names in stored order, which lets a test compare the whole trail or just its last entry.
  std::vector<std::string> events(const Bundle& b) {
    std::vector<std::string> out;
    for (const AuditEvent& e : b.Audit) out.push_back(e.Event);
    return out;
  }

  std::unique_ptr<Files> files_;
};

// The first acceptance leaves two events, the realm's and then the tunnel's. It clears the
// proposed realm and costs no attempt.
TEST_F(LoginTest, CorrectCodeAuthorizesTheTunnelOnce) {
  put(file(kRequest), waiting());
  // Lower case and blanks around it are the same code.
  base::Result<AuthGrant> grant = files_->AuthenticateOTP("  abcdefgh-abcdefghijklmnop \n");
  ASSERT_TRUE(grant) << grant.error().text();
  const Bundle b = read();
  EXPECT_EQ(grant->OperationID, b.Operation.OperationID);
  EXPECT_EQ(grant->ApprovedPolicy.RealmID, kRealm);
  EXPECT_EQ(b.Operation.State, kStateTunnelAuthorized);
  EXPECT_EQ(b.Operation.ProposedRealmID, "");
  EXPECT_EQ(b.Operation.AttemptsLeft, 3);
  EXPECT_EQ(events(b), (std::vector<std::string>{"realm_bound", "tunnel_authorized"}));
  EXPECT_EQ(b.Audit.back().Actor, "torvex-ssh-auth");
}

// With no realm in the policy the login makes one. The grant must carry the same id that was
// stored, or client and store would disagree about the realm.
TEST_F(LoginTest, PolicyWithoutRealmGetsANewOne) {
  Bundle w = waiting();
  w.Operation.ApprovedPolicy.RealmID.clear();
  put(file(kRequest), w);
  base::Result<AuthGrant> grant = files_->AuthenticateOTP(kCode);
  ASSERT_TRUE(grant) << grant.error().text();
  const Bundle b = read();
  EXPECT_TRUE(base::ParseUuid(b.Operation.ApprovedPolicy.RealmID));
  EXPECT_EQ(grant->ApprovedPolicy.RealmID, b.Operation.ApprovedPolicy.RealmID);
  EXPECT_EQ(events(b).front(), "realm_created");
}

// A deployment that ended before its claim leaves the client its code: the
// same code logs in again until the claim forgets it.
TEST_F(LoginTest, AcceptedCodeLogsInAgainUntilTheClaim) {
  put(file(kRequest), waiting());
  ASSERT_TRUE(files_->AuthenticateOTP(kCode));
  base::Result<AuthGrant> again = files_->AuthenticateOTP(kCode);
  ASSERT_TRUE(again) << again.error().text();
  Bundle b = read();
  EXPECT_EQ(b.Operation.State, kStateTunnelAuthorized);
  EXPECT_EQ(events(b),
            (std::vector<std::string>{"realm_bound", "tunnel_authorized", "tunnel_authorized"}));
  EXPECT_EQ(b.Operation.AttemptsLeft, 3);

  base::Result<base::Ed25519PrivateKey> key = base::GenerateEd25519();
  ASSERT_TRUE(key);
  const std::string pub =
      sshkey::FormatAuthorizedKey(sshkey::Ed25519AuthorizedKey(key->public_key()));
  // The claim is what ends the code's life: it clears the hash and moves the state on. The login
  // after it is refused and still leaves the attempts at 3.
  ASSERT_TRUE(files_->ClaimAuthorizedHelper(b.Operation.AssignedReversePort, kDeployID, pub, pub));
  EXPECT_TRUE(files_->AuthenticateOTP(kCode).error().is(ErrOTPInvalid));
  b = read();
  EXPECT_EQ(b.Operation.State, kStateHelperAnnounced);
  EXPECT_EQ(b.Operation.OTPHash, "");
  EXPECT_EQ(b.Operation.AttemptsLeft, 3);
}

// One wrong login: the state and attempts before it, and what the stored bundle must show after
// it. `code_kept` stands for hash and locator together, since they are kept or cleared as a pair.
struct WrongCodeCase {
  std::string name;
  std::string_view state;
  std::int64_t attempts;
  std::string_view want_state;
  std::int64_t want_attempts;
  bool code_kept;
  std::string_view event;
};

TEST_F(LoginTest, WrongCodesCostAttempts) {
  const WrongCodeCase cases[] = {
      {"first of three", kStateAwaitingTunnel, 3, kStateAwaitingTunnel, 2, true, "otp_rejected"},
      {"last", kStateAwaitingTunnel, 1, kStateOTPExhausted, 0, false, "otp_exhausted"},
      {"after acceptance", kStateTunnelAuthorized, 3, kStateTunnelAuthorized, 2, true,
       "otp_rejected"},
      // Past its code an operation may still be deployed; only the code goes.
      {"last after acceptance", kStateTunnelAuthorized, 1, kStateTunnelAuthorized, 0, false,
       "otp_exhausted"},
  };
  for (const WrongCodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle w = waiting();
    w.Operation.State = c.state;
    w.Operation.AttemptsLeft = c.attempts;
    put(file(kRequest), w);
    // Differs from `kCode` in the last character alone. The locator still finds the operation, so
    // the refusal comes from the hash comparison and is counted.
    base::Result<AuthGrant> r = files_->AuthenticateOTP("ABCDEFGH-ABCDEFGHIJKLMNOQ");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrOTPInvalid));
    const Bundle b = read();
    EXPECT_EQ(b.Operation.State, c.want_state);
    EXPECT_EQ(b.Operation.AttemptsLeft, c.want_attempts);
    EXPECT_EQ(!b.Operation.OTPHash.empty(), c.code_kept);
    EXPECT_EQ(!b.Operation.OTPLocator.empty(), c.code_kept);
    EXPECT_EQ(events(b).back(), c.event);
    // The right code afterwards only when the code was kept.
    EXPECT_EQ(bool(files_->AuthenticateOTP(kCode)), c.code_kept);
  }
}

// Both states in which a code is still accepted are tried with the right code, which shows that
// expiry is tested before the hash.
TEST_F(LoginTest, CodeAtExpiryEndsTheOperation) {
  for (std::string_view state : {kStateAwaitingTunnel, kStateTunnelAuthorized}) {
    SCOPED_TRACE(state);
    // One second past the expiry time.
    Bundle w = waiting(kRequest, -seconds(1));
    w.Operation.State = state;
    put(file(kRequest), w);
    base::Result<AuthGrant> r = files_->AuthenticateOTP(kCode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrOTPExpired));
    const Bundle b = read();
    EXPECT_EQ(b.Operation.State, kStateExpired);
    EXPECT_EQ(b.Operation.OTPHash, "");
    EXPECT_EQ(b.Operation.OTPLocator, "");
    EXPECT_EQ(events(b).back(), "otp_expired");
    // The locator is gone: the code no longer finds the operation.
    EXPECT_TRUE(files_->AuthenticateOTP(kCode).error().is(ErrOTPInvalid));
  }
}

// The cases stop at different checks: the code's shape, the search by locator, the state, the
// missing hash and, after a matching hash, the realm. None of them may cost an attempt or add an
// event.
TEST_F(LoginTest, RefusalsThatChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Bundle&)> setup;
    std::string answer;
  };
  const Case cases[] = {
      {"malformed code", [](Bundle&) {}, "ABCDEFGH-ABCDEFGH"},
      {"unknown locator", [](Bundle&) {}, "ZZZZZZZZ-ABCDEFGHIJKLMNOP"},
      {"helper announced", [](Bundle& b) { b.Operation.State = kStateHelperAnnounced; },
       std::string(kCode)},
      {"active", [](Bundle& b) { b.Operation.State = kStateActive; }, std::string(kCode)},
      {"no hash left", [](Bundle& b) { b.Operation.OTPHash.clear(); }, std::string(kCode)},
      {"realm not a UUID", [](Bundle& b) { b.Operation.ApprovedPolicy.RealmID = "realm"; },
       std::string(kCode)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle w = waiting();
    c.setup(w);
    put(file(kRequest), w);
    // Comparing the raw bytes catches a change in any field, where comparing chosen members could
    // miss one.
    const std::string before = slurp(file(kRequest));
    base::Result<AuthGrant> r = files_->AuthenticateOTP(c.answer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrOTPInvalid)) << r.error().text();
    EXPECT_EQ(slurp(file(kRequest)), before);
  }
}

TEST_F(LoginTest, AnUnreadableBundleIsARefusal) {
  // Mode 0600 gets the file past the permission check, so the failure comes from decoding it. The
  // login must answer as it does to a wrong code.
  spit(file(kRequest), "{", 0600);
  EXPECT_TRUE(files_->AuthenticateOTP(kCode).error().is(ErrOTPInvalid));
  EXPECT_TRUE(files_->AuthenticateReconnect("", "").error().is(ErrTunnelGrant));
}

TEST_F(LoginTest, HandleMustHoldTheOperationsAndThePepper) {
  put(file(kRequest), waiting());
  // The 0x2 in the message is the bit of AreaOperations, the one area this login asks for.
  EXPECT_EQ(open(AreaTickets).AuthenticateOTP(kCode).error().text(),
            "onboarding repository access does not include required areas 0x2");
  // The operations area is granted here but the OTP secret is not, so the second check of the
  // handle refuses.
  EXPECT_EQ(open(AreaOperations, false).AuthenticateOTP(kCode).error().text(),
            "onboarding repository access does not include OTP secret");
}

// Starts from an operation past its claim: helper announced, no code hash left, and a deploy
// request id and reconnect key stored.
class ReconnectLoginTest : public LoginTest {
 protected:
  void SetUp() override {
    // Comes first because waiting() hashes the code through the handle opened there.
    LoginTest::SetUp();
    key_ = *base::GenerateEd25519();
    Bundle b = waiting();
    b.Operation.State = kStateHelperAnnounced;
    b.Operation.OTPHash.clear();
    b.Operation.DeployRequestID = kDeployID;
    b.Operation.ReconnectPublicKey = PublicKey(key_);
    put(file(kRequest), b);
    challenge_ = *NewReconnectChallenge();
  }

  // Gives the bare form without a comment, which the login insists on.
  static std::string PublicKey(const base::Ed25519PrivateKey& key) {
    return sshkey::FormatAuthorizedKey(sshkey::Ed25519AuthorizedKey(key.public_key()));
  }

  // The answer `key` gives to `challenge` for `id`.
  static std::string Answer(const base::Ed25519PrivateKey& key, std::string_view challenge,
                            std::string_view id = kDeployID) {
    // `challenge` must be well formed, since the parse result is used without a test; callers pass
    // freshly made challenges.
    const ReconnectNonce nonce = *ParseReconnectChallenge(challenge);
    const std::string sig = *base::Ed25519Sign(key, reconnectSignedMessage(nonce, id));
    // The signature goes in unpadded, as the decoder refuses an answer ending in "==".
    return "TORVEX-R1." + std::string(id) + "." +
           base::Base64URLEncode(sig, base::Padding::kWithout);
  }

  base::Ed25519PrivateKey key_ = *base::GenerateEd25519();
  std::string challenge_;
};

TEST_F(ReconnectLoginTest, SignedNonceLetsTheLoginPassLeavingTheState) {
  for (std::string_view state : {kStateHelperAnnounced, kStateIdentityGenerated, kStateAccessStaged,
                                 kStatePossessionVerified}) {
    SCOPED_TRACE(state);
    Bundle b = read();
    b.Operation.State = state;
    // The passes share one file, so the trail is emptied to leave just the event of this login.
    b.Audit.clear();
    put(file(kRequest), b);
    // Opened without the OTP secret, to show that a reconnect does not depend on it.
    base::Result<AuthGrant> grant =
        open(AreaOperations, false).AuthenticateReconnect(challenge_, Answer(key_, challenge_));
    ASSERT_TRUE(grant) << grant.error().text();
    const Bundle after = read();
    // The event is the login's whole trace: state and attempts stay as they were.
    EXPECT_EQ(after.Operation.State, state);
    EXPECT_EQ(after.Operation.AttemptsLeft, 3);
    EXPECT_EQ(events(after), std::vector<std::string>{"tunnel_reconnect_authorized"});
  }
}

// Either the bundle is changed and the answer stays good, or the bundle stays good and the
// challenge or answer is changed, so a refusal has a single cause. The "expired time" case sets
// the expiry to exactly now, the first instant that is refused.
TEST_F(ReconnectLoginTest, Refusals) {
  const base::Ed25519PrivateKey other = *base::GenerateEd25519();
  const std::string other_challenge = *NewReconnectChallenge();
  struct Case {
    std::string name;
    std::function<void(Bundle&)> setup;
    std::string challenge;
    std::string answer;
  };
  const std::string good = Answer(key_, challenge_);
  const Case cases[] = {
      {"active", [](Bundle& b) { b.Operation.State = kStateActive; }, challenge_, good},
      {"tunnel authorized", [](Bundle& b) { b.Operation.State = kStateTunnelAuthorized; },
       challenge_, good},
      {"expired time", [&](Bundle& b) { b.Operation.ExpiresAt = *now_; }, challenge_, good},
      {"key with comment",
       [&](Bundle& b) { b.Operation.ReconnectPublicKey = PublicKey(key_) + " me@host"; },
       challenge_, good},
      {"another key", [](Bundle&) {}, challenge_, Answer(other, challenge_)},
      {"another challenge", [](Bundle&) {}, challenge_, Answer(key_, other_challenge)},
      {"another deploy id", [](Bundle&) {}, challenge_, Answer(key_, challenge_, kOther)},
      {"challenge not ours", [](Bundle&) {}, "Password:", good},
      {"malformed answer", [](Bundle&) {}, challenge_, "TORVEX-R1." + std::string(kDeployID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = read();
    c.setup(b);
    put(file(kRequest), b);
    // Taken after the case's own change, so that what is compared is the effect of the login
    // alone.
    const std::string before = slurp(file(kRequest));
    base::Result<AuthGrant> r = files_->AuthenticateReconnect(c.challenge, c.answer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrTunnelGrant)) << r.error().text();
    EXPECT_EQ(slurp(file(kRequest)), before);
    // Undoes the fields the cases alter: state, expiry and key. A new case that changes another
    // field must have it restored here, or it would leak into the cases after it.
    Bundle reset = read();
    reset.Operation.State = kStateHelperAnnounced;
    reset.Operation.ExpiresAt = now_->add(seconds(600));
    reset.Operation.ReconnectPublicKey = PublicKey(key_);
    put(file(kRequest), reset);
  }
}

TEST(ReconnectChallengeTest, MadeChallengesParseBackToTheirNonce) {
  std::string fixed(32, '\x07');
  // The fixed source makes the nonce known in advance; it can supply up to 32 bytes.
  base::Result<std::string> c = NewReconnectChallenge(
      [&](std::size_t n) -> base::Result<std::string> { return fixed.substr(0, n); });
  ASSERT_TRUE(c);
  // 29 characters of leading text, 43 for 32 bytes in unpadded base64url, then the colon and the
  // line feed: 29 + 43 + 2 = 74.
  EXPECT_EQ(c->size(), 74u);
  EXPECT_TRUE(c->starts_with("Torvex authentication nonce: "));
  EXPECT_TRUE(c->ends_with(":\n"));
  base::Result<ReconnectNonce> nonce = ParseReconnectChallenge(*c);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), fixed);
  // A failing random source must fail the whole call rather than yield a challenge.
  EXPECT_FALSE(NewReconnectChallenge(
      [](std::size_t) -> base::Result<std::string> { return base::Fail(base::Error::New("no")); }));
}

// The text may end in one line feed and may start with a prefix in round brackets followed by a
// space. That prefix is at most 256 bytes, brackets and space included, and holds no line break.
TEST(ReconnectChallengeTest, ParseTable) {
  // 43 characters. The cases below make it 44 or 42 long, and both lengths are refused, as is
  // padding.
  const std::string nonce = base::Base64URLEncode(std::string(32, 'x'), base::Padding::kWithout);
  const std::string body = "Torvex authentication nonce: " + nonce + ":";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {body, true},
      {body + "\n", true},
      {body + "\n\n", false},
      {"(server) " + body, true},
      {"(" + std::string(252, 'a') + ") " + body, true},   // 255-byte prefix
      {"(" + std::string(253, 'a') + ") " + body, true},   // 256
      {"(" + std::string(254, 'a') + ") " + body, false},  // 257
      {"server " + body, false},
      {"(a\nb) " + body, false},
      {"(a\rb) " + body, false},
      {"(a)" + body, false},
      {"Torvex authentication nonce: " + nonce, false},
      {"Torvex authentication nonce: " + nonce + "A:", false},
      {"Torvex authentication nonce: " + nonce.substr(1) + ":", false},
      {"Torvex authentication nonce: " + nonce + "=:", false},
      {"Password:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ParseReconnectChallenge(c.text)), c.ok) << base::quote(c.text);
  }
  EXPECT_EQ(ParseReconnectChallenge("x").error().text(), "invalid reconnect challenge");
}

TEST(ReconnectResponseTest, DecodeTable) {
  // 64 bytes give 86 characters. Cutting two leaves 84, still valid base64url but for 63 bytes, so
  // that case tests the length of the signature and not its alphabet.
  const std::string sig = base::Base64URLEncode(std::string(64, 's'), base::Padding::kWithout);
  const std::string id(kDeployID);
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"TORVEX-R1." + id + "." + sig, true},
      {"TORVEX-R1." + id + "." + sig + ".", false},
      {"TORVEX-R2." + id + "." + sig, false},
      {"torvex-r1." + id + "." + sig, false},
      {"TORVEX-R1.not-a-uuid." + sig, false},
      {"TORVEX-R1." + id + "." + sig.substr(2), false},
      {"TORVEX-R1." + id + "." + sig + "==", false},
      {"TORVEX-R1." + id, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(decodeReconnectResponse(c.text)), c.ok) << c.text;
  }
  base::Result<ReconnectResponse> r = decodeReconnectResponse(cases[0].text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DeployRequestID, id);
  // The answer's text names no key format; the decoder fills it in.
  EXPECT_EQ(r->Format, "ssh-ed25519");
  // The signature comes back as raw bytes, ready for verification, not as the encoded text.
  EXPECT_EQ(r->Signature, std::string(64, 's'));
  EXPECT_EQ(decodeReconnectResponse("x").error().text(), "invalid reconnect response");
}

// The closing zero byte is part of the label and the first one in it. A view built from a plain C
// string would stop before it and be 19 bytes long, which changes the label.
TEST(ReconnectLabelTest, TwentyBytesEndingInZero) {
  EXPECT_EQ(kReconnectSignatureLabel.size(), 20u);
  EXPECT_EQ(kReconnectSignatureLabel.back(), '\0');
  EXPECT_EQ(kReconnectSignatureLabel.find('\0'), 19u);
}

}  // namespace
}  // namespace torvex::onboarding
