/*
 * Checks how a ticket becomes a stored bundle, how a reverse port is picked, how leftover claim
 * files are recovered and how an operation is found by its id. The tests put records straight into
 * the fixture's directories, open a Files over them and call either its public methods or, through
 * FilesInternal, the helpers beneath. The clock now_ and the options_ belong to the fixture, so a
 * test that changes an option does so before it opens the Files that should see it. Many checks
 * compare directory listings or raw file bytes, since what stays on disk after a failure matters
 * as much as the returned error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

using std::chrono::seconds;

// The ids differ only in the last digit, so the file of A sorts before that of B. The recovery
// tests count on this order.
constexpr std::string_view kRequestA = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr std::string_view kRequestB = "1a2b3c4d-0000-4000-8000-00000000000b";

class BundleTest : public testing::StoreTest {
 public:
  // The ticket lives for an hour from now_, longer than the 30 minutes an operation gets, so a
  // test can tell which of the two expiries was used.
  Ticket ticket(std::string_view address = "ann@example.org") const {
    Ticket t;
    t.Schema = kTicketSchema;
    t.TicketID = "6e5d4c3b-2a19-4807-8f6e-5d4c3b2a1908";
    t.EmailDeliveryAddress = address;
    t.ApprovedPolicy.RealmID = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
    t.ApprovedPolicy.Kind = kKindDesktop;
    t.InvitationTokenHash = std::string(43, 'h');
    t.InvitationOutbox.Schema = kMailOutboxSchema;
    t.InvitationOutbox.Template = kInvitationMailTemplate;
    t.InvitationOutbox.DeliveryState = kDeliveryQueued;
    t.CreatedAt = *now_;
    t.ExpiresAt = now_->add(std::chrono::hours(1));
    return t;
  }
  // A live operation holding `port` until `left` from now.
  void holder(std::string_view request, std::uint16_t port, base::Duration left,
              std::string_view state = kStateAwaitingTunnel) {
    // Written straight to the bundle's file without going through the allocator, so any mix of
    // state, expiry and port can be set up, even an expiry that has been reached.
    put(path("operations/" + std::string(request) + ".json"),
        bundle(request, state, now_->add(left), port));
  }
  // Shrinks the range to its first port, 42000, so that a single live holder exhausts it.
  void one_port() { options_.ReversePortLast = options_.ReversePortFirst; }
};

TEST_F(BundleTest, BundleFromTicketStartsAnOperation) {
  Files f = open();
  const FilesInternal self(f);
  const Ticket t = ticket();
  base::Result<Bundle> b = self.bundleFromTicketLocked(kRequestA, *now_, t);
  ASSERT_TRUE(b) << b.error().text();
  const Operation& op = b->Operation;
  // The stored texts are spelled out here instead of using the constants, so a changed constant
  // that would alter the file format fails the test.
  EXPECT_EQ(b->Schema, "torvex.onboarding-bundle/v4");
  EXPECT_EQ(op.Schema, "torvex.onboarding-operation/v4");
  EXPECT_TRUE(base::IsCanonicalUuid(op.OperationID));
  EXPECT_TRUE(base::IsCanonicalUuid(op.ClientID));
  EXPECT_EQ(op.OnboardingRequestID, kRequestA);
  EXPECT_EQ(op.ApprovedPolicy, t.ApprovedPolicy);
  EXPECT_EQ(op.ProposedRealmID, "");
  EXPECT_EQ(op.AssignedReversePort, 42000);
  EXPECT_EQ(op.AttemptsLeft, 3);
  EXPECT_EQ(op.State, "awaiting_tunnel");
  EXPECT_EQ(op.CreatedAt, *now_);
  // The lifetime runs from the moment passed in and is 30 minutes; the ticket's own expiry of one
  // hour is not carried over.
  EXPECT_EQ(op.ExpiresAt, now_->add(std::chrono::minutes(30)));
  EXPECT_EQ(op.DeployRequestID, "");
  EXPECT_EQ(op.ActivatedAt, std::nullopt);

  const MailOutboxEntry& mail = b->Outbox;
  EXPECT_EQ(mail.Schema, "torvex.mail-outbox/v2");
  EXPECT_TRUE(base::IsCanonicalUuid(mail.MessageID));
  EXPECT_EQ(mail.OperationID, op.OperationID);
  EXPECT_EQ(mail.DeliveryAddress, "ann@example.org");
  EXPECT_EQ(mail.Template, "torvex-onboarding-otp/v1");
  EXPECT_EQ(mail.DeliveryState, "pending");
  EXPECT_EQ(mail.RetryCount, 0);
  EXPECT_EQ(mail.CreatedAt, *now_);
  // The mail carries the code itself while the operation keeps a locator and a hash. All three
  // must stem from one code, or the mailed code could not be matched to its operation.
  base::Result<OTPCode> code = parseOTP(mail.OTP);
  ASSERT_TRUE(code) << mail.OTP;
  EXPECT_EQ(code->Code, mail.OTP);
  EXPECT_EQ(op.OTPLocator, code->Locator);
  EXPECT_EQ(op.OTPHash, self.hashOTP(mail.OTP));

  ASSERT_EQ(b->Audit.size(), 1u);
  EXPECT_EQ(b->Audit[0], (AuditEvent{.Schema = "torvex.onboarding-audit/v1",
                                     .Event = "onboarding_started",
                                     .Actor = "torvex-onboard",
                                     .ObjectType = "operation",
                                     .ObjectID = op.OperationID,
                                     .OperationID = op.OperationID,
                                     .At = *now_}));
  EXPECT_EQ(b->DemoOrigin, std::nullopt);
  // Nothing is written.
  EXPECT_TRUE(names(path("operations")).empty());
}

TEST_F(BundleTest, BundleFromTicketPassesRandomFailuresOn) {
  const base::Error broken = base::Error::New("entropy gone");
  // The lambda copies its captures and cannot change them, so the counter sits behind a shared
  // pointer. Copies of the function then still count together, and the loop can reset the count.
  auto calls = std::make_shared<int>(0);
  for (int fail_at = 1; fail_at <= 4; ++fail_at) {  // three ids, then the code
    *calls = 0;
    options_.Random = [=](std::size_t n) -> base::Result<std::string> {
      if (++*calls == fail_at) return base::Fail(broken);
      return base::RandomBytes(n);
    };
    Files f = open();
    base::Result<Bundle> b = FilesInternal(f).bundleFromTicketLocked(kRequestA, *now_, ticket());
    // With fewer than four draws the last round would succeed and stop the test here. A fifth draw
    // would go unnoticed, so the loop's bound has to grow along with any new draw.
    ASSERT_FALSE(b) << fail_at;
    EXPECT_EQ(b.error(), broken) << fail_at;
  }
}

struct PortCase {
  std::string name;
  // Runs after one_port() and before open(), so it can widen the range again as well as write
  // records.
  std::function<void(BundleTest&)> setup;
  int want_port;            // -1: refused
  std::string want_suffix;  // after the sentinel's text
};

TEST_F(BundleTest, PortAllocationTable) {
  const std::string no_port(ErrNoReversePort.text());
  // The wait in the error is rounded up to whole minutes: 90 s reads as 2 min, 60 s as 1 min, and
  // a single nanosecond still as 1 min, never as 0.
  const PortCase cases[] = {
      {"empty store", [](BundleTest&) {}, 42000, ""},
      {"90 s left", [](BundleTest& s) { s.holder(kRequestA, 42000, seconds(90)); }, -1,
       "; next activation slot expiry in 2 min"},
      {"60 s left", [](BundleTest& s) { s.holder(kRequestA, 42000, seconds(60)); }, -1,
       "; next activation slot expiry in 1 min"},
      {"1 ns left", [](BundleTest& s) { s.holder(kRequestA, 42000, std::chrono::nanoseconds(1)); },
       -1, "; next activation slot expiry in 1 min"},
      {"earliest of two",
       [](BundleTest& s) {
         // Both ports of the widened range are held, for 600 s and 150 s. The earlier expiry is
         // the one reported, and its 2.5 minutes round up to 3.
         s.options_.ReversePortLast = 42001;
         s.holder(kRequestA, 42000, seconds(600));
         s.holder(kRequestB, 42001, seconds(150), kStatePossessionVerified);
       },
       -1, "; next activation slot expiry in 3 min"},
      {"past expires_at still awaiting",
       [](BundleTest& s) { s.holder(kRequestA, 42000, base::Duration::zero()); }, 42000, ""},
      {"active holds nothing",
       [](BundleTest& s) { s.holder(kRequestA, 42000, seconds(600), kStateActive); }, 42000, ""},
      {"exhausted holds nothing",
       [](BundleTest& s) { s.holder(kRequestA, 42000, seconds(600), kStateOTPExhausted); }, 42000,
       ""},
      {"claim files are not bundles",
       [](BundleTest& s) {
         // The content is a complete live bundle on port 42000, yet the port stays free: the file
         // name alone decides that it does not count.
         s.put(s.path("operations/.claim-" + std::string(kRequestA) + ".json"),
               s.bundle(kRequestA, kStateAwaitingTunnel, s.now_->add(seconds(600)), 42000));
       },
       42000, ""},
  };
  for (const PortCase& c : cases) {
    // Run by hand so that no record of the previous case still holds a port. Calling one_port()
    // afterwards also takes back the wider range of the two-port case.
    TearDown();
    SetUp();
    one_port();
    c.setup(*this);
    Files f = open();
    base::Result<std::uint16_t> port = FilesInternal(f).allocatePortLocked(*now_);
    if (c.want_port >= 0) {
      ASSERT_TRUE(port) << c.name << ": " << port.error().text();
      EXPECT_EQ(*port, c.want_port) << c.name;
    } else {
      ASSERT_FALSE(port) << c.name;
      // The suffix makes the text longer than the sentinel's, so the kind is tested with is() and
      // the wording separately.
      EXPECT_TRUE(port.error().is(ErrNoReversePort)) << c.name;
      EXPECT_EQ(port.error().text(), no_port + c.want_suffix) << c.name;
    }
  }
}

TEST_F(BundleTest, AllocatorSeesRangeAndTakenPorts) {
  // The range has ten ports, 42000 to 42009. With 42003 held, `taken` must leave nine of them
  // free.
  holder(kRequestA, 42003, seconds(600));
  std::vector<std::uint16_t> free;
  // This allocator notes what it is offered and then refuses, which shows both its inputs and what
  // becomes of its error.
  options_.PortAllocator =
      [&](std::uint16_t first, std::uint16_t last,
          const std::function<bool(std::uint16_t)>& taken) -> base::Result<std::uint16_t> {
    EXPECT_EQ(first, 42000);
    EXPECT_EQ(last, 42009);
    for (std::uint16_t p = first; p <= last; ++p) {
      if (!taken(p)) free.push_back(p);
    }
    return base::Fail(ErrNoReversePort);
  };
  Files f = open();
  base::Result<std::uint16_t> port = FilesInternal(f).allocatePortLocked(*now_);
  EXPECT_EQ(free.size(), 9u);
  EXPECT_EQ(std::count(free.begin(), free.end(), 42003), 0);
  ASSERT_FALSE(port);
  // The refusal of a custom allocator gets the same suffix as the built-in one: 600 s are 10 min.
  EXPECT_TRUE(port.error().text().ends_with("; next activation slot expiry in 10 min"));

  // Without a live operation the allocator's refusal comes back as it is.
  ASSERT_EQ(::unlink(path("operations/" + std::string(kRequestA) + ".json").c_str()), 0);
  // The same Files sees the removal because the records are read again on each call. With no
  // holder there is no expiry to report, so the error must equal the sentinel and not just match
  // it.
  port = FilesInternal(f).allocatePortLocked(*now_);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), ErrNoReversePort);
}

TEST_F(BundleTest, AnUnreadableBundleFailsAllocation) {
  // Mode 0640 is enough for a refusal. Skipping such a record would be worse than failing, since
  // the port it holds could then be handed out twice.
  spit(path("operations/broken.json"), "{}", 0640);
  Files f = open();
  base::Result<std::uint16_t> port = FilesInternal(f).allocatePortLocked(*now_);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(),
            "private record " + path("operations/broken.json") + " has unsafe type or permissions");
}

TEST_F(BundleTest, ClaimTurnsTheTicketIntoTheRequestsBundle) {
  const Ticket t = ticket();
  Files f = open();
  const FilesInternal self(f);
  const std::string ticket_file = self.ticketPath(t.EmailDeliveryAddress);
  put(ticket_file, t);
  base::Result<Bundle> b =
      self.claimTicketLocked(ticket_file, t, kRequestA, *now_, [](Bundle& b) -> base::Error {
        // The callback works on the built bundle before it is stored, so its change must show both
        // in the returned bundle and in the file.
        b.Operation.ProposedRealmID = "proposed";
        return {};
      });
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(names(path("tickets")).empty());
  EXPECT_EQ(names(path("operations")), std::vector<std::string>{std::string(kRequestA) + ".json"});
  base::Result<Bundle> stored = self.readBundlePathLocked(self.bundlePath(kRequestA));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *b);
  EXPECT_EQ(stored->Operation.ProposedRealmID, "proposed");
}

TEST_F(BundleTest, AFailedBuildGivesTheTicketBack) {
  // The only port is held by B, so the claim of A fails while its bundle is being built.
  one_port();
  holder(kRequestB, 42000, seconds(600));
  const Ticket t = ticket();
  Files f = open();
  const FilesInternal self(f);
  const std::string ticket_file = self.ticketPath(t.EmailDeliveryAddress);
  put(ticket_file, t);
  // Raw bytes are kept, so the ticket must come back exactly as it was and not merely as an equal
  // record.
  const std::string before = slurp(ticket_file);
  base::Result<Bundle> b = self.claimTicketLocked(ticket_file, t, kRequestA, *now_, nullptr);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrNoReversePort));
  EXPECT_EQ(slurp(ticket_file), before);
  EXPECT_EQ(names(path("operations")), std::vector<std::string>{std::string(kRequestB) + ".json"});

  const base::Error refused = base::Error::New("refused by the admission");
  // With 42001 added a port is free again, so this time the refusal can only come from the
  // callback. The wider range needs a newly opened Files.
  options_.ReversePortLast = 42001;
  Files g = open();
  b = FilesInternal(g).claimTicketLocked(ticket_file, t, kRequestA, *now_,
                                         [&](Bundle&) { return refused; });
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), refused);
  EXPECT_EQ(slurp(ticket_file), before);
}

TEST_F(BundleTest, RecoveryCompletesClaimsLeftByACrash) {
  // One claim holds an older bundle already built, one still holds its ticket.
  Bundle built = bundle(kRequestA, kStateAwaitingTunnel, now_->add(seconds(600)), 42000);
  // An older schema marks this bundle. The byte comparison below shows that recovery moves a
  // finished bundle into place without rewriting it in the current schema.
  built.Schema = kBundleSchemaV3;
  const std::string claim_a = path("operations/.claim-" + std::string(kRequestA) + ".json");
  put(claim_a, built);
  const std::string built_bytes = slurp(claim_a);
  const Ticket t = ticket();
  put(path("operations/.claim-" + std::string(kRequestB) + ".json"), t);

  Files f = open(AreaTickets);
  // Recovery happens within this call. The count covers pruned records only, so two completed
  // claims still give 0.
  base::Result<int> pruned = f.PruneDemoRecords(seconds(1), seconds(1));
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(*pruned, 0);
  EXPECT_EQ(names(path("operations")),
            (std::vector<std::string>{std::string(kRequestA) + ".json",
                                      std::string(kRequestB) + ".json"}));
  EXPECT_EQ(slurp(path("operations/" + std::string(kRequestA) + ".json")), built_bytes);

  const FilesInternal self(f);
  base::Result<Bundle> b = self.readBundlePathLocked(self.bundlePath(kRequestB));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Schema, kBundleSchema);
  EXPECT_EQ(b->Operation.OnboardingRequestID, kRequestB);
  EXPECT_EQ(b->Operation.State, kStateAwaitingTunnel);
  EXPECT_EQ(b->Operation.ApprovedPolicy, t.ApprovedPolicy);
  EXPECT_EQ(b->Operation.ProposedRealmID, "");
  // The port of the bundle completed just before is not handed out again.
  EXPECT_EQ(b->Operation.AssignedReversePort, 42001);
  EXPECT_EQ(b->Outbox.DeliveryAddress, t.EmailDeliveryAddress);
  // The ticket in the claim has no code yet, so recovery has to make one, and its hash must fit
  // the code in the new mail.
  EXPECT_EQ(b->Operation.OTPHash, self.hashOTP(b->Outbox.OTP));
  ASSERT_EQ(b->Audit.size(), 1u);
  EXPECT_EQ(b->Audit[0].Event, "onboarding_started");
  EXPECT_EQ(b->DemoOrigin, std::nullopt);
}

TEST_F(BundleTest, RecoveryRemovesTemporariesInEveryDirectory) {
  for (const char* dir : {"tickets", "operations", "audit"}) {
    spit(path(std::string(dir) + "/.write-12345"), "{half");
  }
  // A finished file in the same directory must survive, which shows that the cleanup goes by name
  // and does not empty directories.
  spit(path("audit/keep.json"), "{}");
  Files f = open(AreaTickets);
  // An interrupted write is never read as a record.
  ASSERT_TRUE(f.ListTickets());
  // The Files was opened for the tickets area alone, yet the temporaries in operations and audit
  // are gone afterwards too.
  ASSERT_TRUE(f.PruneDemoRecords(seconds(1), seconds(1)));
  EXPECT_TRUE(names(path("tickets")).empty());
  EXPECT_TRUE(names(path("operations")).empty());
  EXPECT_EQ(names(path("audit")), std::vector<std::string>{"keep.json"});
}

struct BadClaim {
  std::string name;
  std::string file;
  std::string data;
  std::string want;
};

TEST_F(BundleTest, RecoveryRefusesBadClaims) {
  // Sorts before each bad name in the table, so this claim is completed before recovery reaches
  // the one it refuses.
  const std::string good_claim = ".claim-" + std::string(kRequestA) + ".json";
  const BadClaim cases[] = {
      {"name without uuid", ".claim-nope.json", "{}",
       "invalid claim filename \".claim-nope.json\""},
      {"unknown schema", ".claim-" + std::string(kRequestB) + ".json",
       R"({"schema":"torvex.onboarding-bundle/v1"})",
       "unsupported claim schema \"torvex.onboarding-bundle/v1\""},
      {"not json", ".claim-" + std::string(kRequestB) + ".json", "{",
       "unexpected end of JSON input"},
      {"ticket with surplus member", ".claim-" + std::string(kRequestB) + ".json",
       R"({"schema":"torvex.onboarding-ticket/v1","surplus":1})",
       "decode onboarding record: json: unknown field \"surplus\""},
  };
  for (const BadClaim& c : cases) {
    TearDown();
    SetUp();
    put(path("operations/" + good_claim), ticket());
    spit(path("operations/" + c.file), c.data);
    Files f = open();
    base::Result<int> pruned = f.PruneDemoRecords(seconds(1), seconds(1));
    // Recovery must report the bad claim instead of passing over it, or the ticket or bundle
    // inside could be lost without notice.
    ASSERT_FALSE(pruned) << c.name;
    EXPECT_EQ(pruned.error().text(), c.want) << c.name;
    // Claims before the bad one stay completed; the bad one stays for repair.
    EXPECT_EQ(names(path("operations")),
              (std::vector<std::string>{c.file, std::string(kRequestA) + ".json"}))
        << c.name;
  }
}

TEST_F(BundleTest, GetOperationFindsTheOperationByItsID) {
  Bundle a = bundle(kRequestA, kStateActive, *now_);
  // Stored in older schemas, so that the lookup below also covers the conversion on reading: the
  // operation comes back with the current schema.
  a.Schema = kBundleSchemaV2;
  a.Operation.Schema = kOperationSchemaV1;
  put(path("operations/" + std::string(kRequestA) + ".json"), a);
  const Bundle b = bundle(kRequestB, kStateAwaitingTunnel, *now_);
  put(path("operations/" + std::string(kRequestB) + ".json"), b);
  // A claim file with the same operation id lies next to the bundle and must not disturb the
  // lookup.
  put(path("operations/.claim-" + std::string(kRequestB) + ".json"), b);

  Files f = open(AreaOperations);
  base::Result<Operation> op = f.GetOperation(a.Operation.OperationID);
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(op->OnboardingRequestID, kRequestA);
  EXPECT_EQ(op->Schema, kOperationSchema);
  op = f.GetOperation(b.Operation.OperationID);
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, b.Operation);

  // Ids are compared as exact text, so the upper-case form of a stored id is not found. The test
  // needs an id with at least one hex letter. The cast to unsigned char is there because
  // std::toupper is undefined for negative values.
  std::string upper = b.Operation.OperationID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  op = f.GetOperation(upper);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), ErrNotFound);
}

}  // namespace
}  // namespace torvex::onboarding
