/*
 * Tests the onboarding store on disk, from opening it to reading and writing single records.
 * OpenPrepared is exercised as a check of its arguments, CheckExisting as the check of the
 * directory tree, and readStrictJSON, atomicWriteJSON and readBundlePathLocked as the ways records
 * enter and leave the disk. The store cases share the StoreTest fixture, which supplies a prepared
 * tree at root_, valid options_ and a clock in now_. A table that damages the tree rebuilds it
 * between cases, and FilesInternal gives the tests access to the inner methods and settings of a
 * Files object.
 */
#include "pkg/onboarding/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/privatefile/privatefile_unix.hpp"
#include "pkg/repoworker/lock_testing.hpp"

namespace torvex::onboarding {
namespace {

using testing::StoreTest;

// One call of OpenPrepared. The change function edits a copy of the fixture's valid options, so
// each case starts from settings that open and differs only in what it names.
struct OpenCase {
  std::string name;
  std::string root;
  Access access;
  std::function<void(Options&)> change;
  std::string want;  // empty: opens
};

// Some cases carry two faults at once, and the expected text shows which check runs first: the
// relative root "x" with areas 0 reports the root. The second member of Access decides whether the
// pepper is demanded, as the case with false and an empty pepper opens. Limits are tested on both
// sides: areas 7 opens and 8 is refused, a pepper of 32 bytes opens and 31 is refused, and a port
// range may hold a single port but may not end below its start.
TEST_F(StoreTest, OpenPreparedChecksInOrder) {
  auto none = [](Options&) {};
  const OpenCase cases[] = {
      {"relative root",
       "var/onboarding",
       {AreaAll, true},
       none,
       "onboarding root must be absolute"},
      {"empty root", "", {AreaAll, true}, none, "onboarding root must be absolute"},
      {"relative root before areas", "x", {0, true}, none, "onboarding root must be absolute"},
      {"areas 0", "/r", {0, false}, none, "onboarding access must declare valid areas"},
      {"areas 8", "/r", {8, false}, none, "onboarding access must declare valid areas"},
      {"areas 7", "/r", {7, false}, none, ""},
      {"pepper 31",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.OTPPepper = std::string(31, 'p'); },
       "OTP pepper must contain at least 32 bytes"},
      {"pepper 32",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.OTPPepper = std::string(32, 'p'); },
       ""},
      {"no pepper without OTP",
       "/r",
       {AreaAll, false},
       [](Options& o) { o.OTPPepper.clear(); },
       ""},
      {"pepper before TTL",
       "/r",
       {AreaAll, true},
       [](Options& o) {
         // Both settings are broken here, so the expected pepper message proves that the pepper is
         // looked at before the operation TTL.
         o.OTPPepper.clear();
         o.OperationTTL = {};
       },
       "OTP pepper must contain at least 32 bytes"},
      {"TTL 0",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.OperationTTL = {}; },
       "operation TTL must be positive"},
      {"TTL negative",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.OperationTTL = -std::chrono::seconds(1); },
       "operation TTL must be positive"},
      {"attempts 0",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.OTPAttempts = 0; },
       "OTP attempts must be positive"},
      {"first port 0",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.ReversePortFirst = 0; },
       "invalid reverse port range"},
      {"last below first",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.ReversePortLast = o.ReversePortFirst - 1; },
       "invalid reverse port range"},
      {"one port",
       "/r",
       {AreaAll, true},
       [](Options& o) { o.ReversePortLast = o.ReversePortFirst; },
       ""},
  };
  for (const OpenCase& c : cases) {
    // The copy keeps one case's change from leaking into the next.
    Options o = options_;
    c.change(o);
    base::Result<Files> f = OpenPrepared(c.root, c.access, o);
    if (c.want.empty()) {
      EXPECT_TRUE(f) << c.name << ": " << f.error().text();
    } else {
      // The error text may be read only from a failed result, so a case that opens against
      // expectation ends the test here.
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().text(), c.want) << c.name;
    }
  }
}

// Opening normalizes what the caller passed. The root loses its doubled slashes and its
// "tickets/.." step, and a pairing TTL of zero or minus five seconds becomes 300 seconds, whereas
// a positive value such as 90 seconds is kept.
TEST_F(StoreTest, OpenPreparedCleansRootCopiesPepperAndDefaultsPairingTTL) {
  for (base::Duration ttl : {base::Duration::zero(), -base::Duration(std::chrono::seconds(5))}) {
    Options o = options_;
    o.MobilePairingTTL = ttl;
    base::Result<Files> f = OpenPrepared(root_ + "//tickets/..//", {AreaAll, true}, o);
    ASSERT_TRUE(f);
    FilesInternal self(*f);
    EXPECT_EQ(self.root(), root_);
    EXPECT_EQ(self.mobilePairingTTL(), std::chrono::seconds(300));
    // The caller's string changes after the open. The store must still hold the first value, which
    // shows that it owns a copy and does not refer to the caller's options.
    o.OTPPepper[0] = 'X';
    EXPECT_EQ(self.pepper(), testing::kPepper);
  }
  options_.MobilePairingTTL = std::chrono::seconds(90);
  Files f = open();
  EXPECT_EQ(FilesInternal(f).mobilePairingTTL(), std::chrono::seconds(90));
}

// The open succeeds for a directory that does not exist, so its success says nothing about the
// tree. CheckExisting is the call that looks at the disk.
TEST_F(StoreTest, OpenPreparedTouchesNoFile) {
  base::Result<Files> f = OpenPrepared("/nonexistent/onboarding", {AreaAll, true}, options_);
  EXPECT_TRUE(f);
}

TEST_F(StoreTest, CheckExistingAcceptsTheInstalledLayout) {
  // Area is a bit mask, so counting from 1 to AreaAll tries every non-empty combination of areas.
  // A false Error means success.
  for (Area a = 1; a <= AreaAll; ++a) {
    EXPECT_FALSE(CheckExisting(root_, {a, false})) << int(a);
  }
  // The root is accepted in an uncleaned spelling too.
  EXPECT_FALSE(CheckExisting(root_ + "/./", {AreaAll, false}));
}

// One way to damage the tree, with the text and the kind of error it must give.
struct TreeFault {
  std::string name;
  Area areas;
  std::function<void(const std::string& root)> apply;
  std::string want;  // "{root}" stands for the root
  // The kind says which sentinel the error must match. With kOther it must match neither of the
  // two, so a wrong file type cannot pass for a missing or an exposed one.
  enum { kOther, kNotExist, kNotPrivate } kind = kOther;
};

// Covers the root, the area directories and the lock file. Each is refused when it has the wrong
// type or grants rights to group or others, or when it is missing. A link to a proper directory is
// refused as well, because the entry itself is examined and not what it points to.
TEST_F(StoreTest, CheckExistingRefusesEachFault) {
  const TreeFault cases[] = {
      {"root open to group", AreaAll, [](const std::string& r) { ::chmod(r.c_str(), 0750); },
       "onboarding directory {root} must be private: path is not private to the current user: "
       "{root} has mode 0750",
       TreeFault::kNotPrivate},
      {"operations missing", AreaOperations,
       [](const std::string& r) { ::rmdir((r + "/operations").c_str()); },
       "lstat {root}/operations: No such file or directory", TreeFault::kNotExist},
      {"audit open to others", AreaAudit,
       [](const std::string& r) { ::chmod((r + "/audit").c_str(), 0701); },
       "onboarding directory {root}/audit must be private: path is not private to the current "
       "user: {root}/audit has mode 0701",
       TreeFault::kNotPrivate},
      {"tickets is a file", AreaTickets,
       [](const std::string& r) {
         ::rmdir((r + "/tickets").c_str());
         // Mode 0600 makes the file private, so that its type is the only thing left to refuse.
         StoreTest::spit(r + "/tickets", "", 0600);
       },
       "onboarding directory {root}/tickets must be a directory"},
      {"tickets is a link to a directory", AreaTickets,
       [](const std::string& r) {
         ::rename((r + "/tickets").c_str(), (r + "/real-tickets").c_str());
         ::symlink((r + "/real-tickets").c_str(), (r + "/tickets").c_str());
       },
       "onboarding directory {root}/tickets must be a directory"},
      {"lock missing", AreaTickets,
       [](const std::string& r) { ::unlink((r + "/.toolchain.lock").c_str()); },
       "lstat {root}/.toolchain.lock: No such file or directory", TreeFault::kNotExist},
      {"lock is a directory", AreaTickets,
       [](const std::string& r) {
         ::unlink((r + "/.toolchain.lock").c_str());
         ::mkdir((r + "/.toolchain.lock").c_str(), 0700);
       },
       "onboarding file {root}/.toolchain.lock must be a regular file"},
      {"lock readable by group", AreaTickets,
       [](const std::string& r) { ::chmod((r + "/.toolchain.lock").c_str(), 0640); },
       "onboarding file {root}/.toolchain.lock must be private: path is not private to the "
       "current user: {root}/.toolchain.lock has mode 0640",
       TreeFault::kNotPrivate},
  };
  for (const TreeFault& c : cases) {
    // A fault changes the tree for good, so each case gets a new one. The root is read again from
    // root_ after SetUp, which is why the expected texts hold a placeholder and not a path.
    TearDown();
    SetUp();
    c.apply(root_);
    base::Error err = CheckExisting(root_, {c.areas, false});
    std::string want = c.want;
    // The placeholder can occur twice, once in the outer message and once in the wrapped cause, so
    // the search repeats until none is left. The 6 is the length of "{root}".
    for (std::size_t at; (at = want.find("{root}")) != std::string::npos;) {
      want.replace(at, 6, root_);
    }
    EXPECT_EQ(err.text(), want) << c.name;
    // Comparing both sentinels with the case's kind also checks that an error does not match the
    // one it should not.
    EXPECT_EQ(err.is(base::ErrNotExist), c.kind == TreeFault::kNotExist) << c.name;
    EXPECT_EQ(err.is(privatefile::ErrNotPrivate), c.kind == TreeFault::kNotPrivate) << c.name;
  }
}

// The tickets directory is gone and the audit directory is open to others, yet a caller granted
// only operations passes. Each fault shows up as soon as its own area is asked for.
TEST_F(StoreTest, CheckExistingLooksOnlyAtGrantedAreas) {
  ASSERT_EQ(::rmdir(path("tickets").c_str()), 0);
  ASSERT_EQ(::chmod(path("audit").c_str(), 0755), 0);
  EXPECT_FALSE(CheckExisting(root_, {AreaOperations, false}));
  EXPECT_TRUE(CheckExisting(root_, {AreaTickets, false}));
  EXPECT_TRUE(CheckExisting(root_, {AreaAudit, false}));
}

// The effective user is read through a replaceable function, so a tree with another owner can be
// simulated without changing any owner. The expected text names uid 0, so the test needs a tree
// that root owns.
TEST_F(StoreTest, CheckExistingRefusesAForeignOwnerForAnOrdinaryUser) {
  privatefile::effectiveUID = [] { return uid_t{65534}; };
  base::Error err = CheckExisting(root_, {AreaAll, false});
  // The real lookup returns before the first expectation, so that neither a failure here nor a
  // later test runs with the pretended user.
  privatefile::effectiveUID = [] { return ::geteuid(); };
  EXPECT_TRUE(err.is(privatefile::ErrNotPrivate)) << err.text();
  EXPECT_EQ(err.text(), "onboarding directory " + root_ +
                            " must be private: path is not private to the current user: " + root_ +
                            " is owned by uid 0");
}

// The root is deleted after the open. If a method touched the disk before checking its areas, the
// error would be about a missing file and not about access.
TEST_F(StoreTest, AreaCheckComesBeforeAnyFile) {
  Files f = open(AreaTickets);
  std::filesystem::remove_all(root_);
  // The profile is empty, but the refusal comes before it is looked at. The reported mask 0x5
  // holds all the areas the call needs, tickets and audit, even though tickets was granted.
  base::Result<Ticket> t = f.CreateInvitationTicket("a@example.org", std::chrono::hours(1), "", {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "onboarding repository access does not include required areas 0x5");
  // The operations area alone is 0x2, and it was not granted.
  base::Result<Operation> op = f.GetOperation("x");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().text(), "onboarding repository access does not include required areas 0x2");
}

// The lock file belongs to the installed layout. A store that made a missing one itself would hide
// a broken installation, so the call must fail with ErrNotExist and leave the path absent.
TEST_F(StoreTest, LockFileIsNeverCreated) {
  ASSERT_EQ(::unlink(path(".toolchain.lock").c_str()), 0);
  base::Result<std::vector<Ticket>> list = open().ListTickets();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is(base::ErrNotExist)) << list.error().text();
  EXPECT_EQ(::access(path(".toolchain.lock").c_str(), F_OK), -1);
}

// The lock has to work between processes and not just between threads of one program, hence a
// holder outside this process.
TEST_F(StoreTest, OperationsWaitForTheLockHeldByAnotherProcess) {
  base::Result<repoworker::testing::LockHolder> holder =
      repoworker::testing::LockHolder::Start(path(".toolchain.lock"));
  ASSERT_TRUE(holder) << holder.error().text();
  Files f = open();
  // Atomic, because the test thread reads it while the worker may be writing it.
  std::atomic<bool> done = false;
  std::thread t([&] {
    (void)f.ListTickets();
    done = true;
  });
  // Without the lock a listing of an empty store would end well within 200 ms, so a false flag
  // afterwards means the call is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An expectation and not an assertion: leaving the test here would destroy a thread that has not
  // been joined, which ends the whole program.
  EXPECT_FALSE(done);
  // The release has to come before the join, or the join would wait for a thread that waits for
  // the lock.
  holder->release();
  t.join();
  EXPECT_TRUE(done);
}

// File content and mode for one strict read, with the error text it must give.
struct StrictCase {
  std::string name;
  std::string data;
  unsigned mode;
  std::string want;  // empty: read; "{path}" stands for the file
};

// A strict read refuses more than bad syntax: rights for group or others, a second value after the
// first, members the type does not declare, and a schema other than the one asked for. White space
// after the value is allowed.
TEST_F(StoreTest, StrictReadTable) {
  const std::string good =
      R"({"schema":"torvex.demo-origin/v1","ip_hash":"i","uid_hash":"u","email_hash":"e",)"
      R"("created_at":"2025-01-02T03:04:05Z"})";
  // The undeclared member case cuts the closing brace off the good record and appends another
  // member with a new brace, so the text is still valid JSON and only the extra name is at fault.
  // The schema cases leave out other members, and the schema is still what gets reported.
  const StrictCase cases[] = {
      {"valid", good, 0600, ""},
      {"trailing white space", good + " \n\n\t", 0600, ""},
      {"mode 0640", good, 0640, "private record {path} has unsafe type or permissions"},
      {"mode 0604", good, 0604, "private record {path} has unsafe type or permissions"},
      {"second value", good + " {}", 0600,
       "decode onboarding record: invalid character '{' after top-level value"},
      {"undeclared member", good.substr(0, good.size() - 1) + R"(,"extra":1})", 0600,
       "decode onboarding record: json: unknown field \"extra\""},
      {"other schema", R"({"schema":"torvex.demo-origin/v2"})", 0600,
       "unsupported onboarding schema \"torvex.demo-origin/v2\""},
      {"no schema", R"({"ip_hash":"i"})", 0600, "unsupported onboarding schema \"\""},
      {"syntax", R"({"schema":)", 0600, "decode onboarding record: unexpected end of JSON input"},
  };
  const std::string file = path("audit/record.json");
  for (const StrictCase& c : cases) {
    spit(file, c.data, c.mode);
    DemoOrigin out;
    base::Error err = readStrictJSON(file, kDemoOriginSchema, out);
    std::string want = c.want;
    // The path occurs at most once in these messages, so one replacement of the 6 characters is
    // enough.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, file);
    EXPECT_EQ(err.text(), want) << c.name;
    if (want.empty()) {
      // An empty error text alone would not show that the record was decoded, so one member is
      // compared as well.
      EXPECT_EQ(out.EmailHash, "e");
    }
  }
}

// Undeclared members are refused at any depth, links are refused even when their target would be
// accepted, and a missing file keeps its own kind of error so that callers can tell it from a bad
// one.
TEST_F(StoreTest, StrictReadRefusesUndeclaredNestedMembersLinksAndMissingFiles) {
  Bundle b = bundle("5d0c7b1e-4a2f-4e8b-9c1d-2f3e4a5b6c7d", kStateAwaitingTunnel, *now_);
  base::Result<std::string> json = base::json::EncodeIndented(b);
  ASSERT_TRUE(json);
  std::string nested = *json;
  // A replacement of length zero is an insertion, here just before the first client_id key. The
  // key must be present, because replacing at npos throws.
  nested.replace(nested.find("\"client_id\""), 0, "\"surplus\": true, ");
  const std::string file = path("operations/x.json");
  spit(file, nested);
  Bundle out;
  EXPECT_EQ(readStrictJSON(file, kBundleSchema, out).text(),
            "decode onboarding record: json: unknown field \"surplus\"");

  // The target holds the unchanged, valid record, so the refusal below can come only from the
  // link.
  spit(path("operations/target.json"), *json);
  const std::string link = path("operations/link.json");
  ASSERT_EQ(::symlink(path("operations/target.json").c_str(), link.c_str()), 0);
  EXPECT_EQ(readStrictJSON(link, kBundleSchema, out).text(),
            "private record " + link + " has unsafe type or permissions");

  // Must match ErrNotExist, unlike the refusals above.
  base::Error missing = readStrictJSON(path("operations/none.json"), kBundleSchema, out);
  EXPECT_TRUE(missing.is(base::ErrNotExist)) << missing.text();
}

TEST_F(StoreTest, AtomicWriteIsPrivateIndentedAndLeavesNoTemporary) {
  AuditEvent e;
  e.Schema = kAuditSchema;
  e.Event = "a<b>&c";
  // 120,000,000 nanoseconds print as ".12", as trailing zeros of the fraction are dropped.
  e.At = base::Time::FromUnix(1'700'000'000, 120'000'000);
  const std::string file = path("audit/e.json");
  ASSERT_FALSE(atomicWriteJSON(file, e));
  EXPECT_EQ(slurp(file),
            "{\n  \"schema\": \"torvex.onboarding-audit/v1\",\n  \"event\": "
            "\"a\\u003cb\\u003e\\u0026c\",\n  \"actor\": \"\",\n  \"object_type\": \"\",\n"
            "  \"object_id\": \"\",\n  \"at\": \"2023-11-14T22:13:20.12Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A temporary file left beside the target would appear in this listing.
  EXPECT_EQ(names(path("audit")), std::vector<std::string>{"e.json"});

  // A missing parent directory is an error. The write does not create it.
  base::Error err = atomicWriteJSON(path("nowhere/e.json"), e);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  EXPECT_EQ(::access(path("nowhere").c_str(), F_OK), -1);
}

// The time has 19 digits, 1750000000123456789, so one zero goes in front to make 20. With a fixed
// width, sorting the names as text sorts the events by time.
TEST_F(StoreTest, AuditFileNamesPadTheNanosecondsToTwentyDigits) {
  Files f = open();
  AuditEvent e;
  e.Event = "ticket_revoked";
  e.ObjectType = kObjectTicket;
  e.ObjectID = "3b0d0c6e-0c3c-4f55-8a6b-55a1a9e6f7d1";
  e.At = base::Time::FromUnixNanos(1'750'000'000'123'456'789);
  ASSERT_FALSE(FilesInternal(f).writeAuditLocked(e));
  const std::string name =
      "01750000000123456789-3b0d0c6e-0c3c-4f55-8a6b-55a1a9e6f7d1-ticket_revoked.json";
  ASSERT_EQ(names(path("audit")), std::vector<std::string>{name});
  AuditEvent back;
  ASSERT_FALSE(readStrictJSON(path("audit/" + name), kAuditSchema, back));
  // The event was passed in without a schema, and the file has one: writeAuditLocked fills it in.
  // Setting it here makes the two comparable.
  e.Schema = kAuditSchema;
  EXPECT_EQ(back, e);
}

// Reading converts a bundle of version 2 or 3 in memory and writes nothing back.
TEST_F(StoreTest, OlderBundlesReadAsVersionFour) {
  Files f = open();
  const FilesInternal self(f);
  Bundle b = bundle("5d0c7b1e-4a2f-4e8b-9c1d-2f3e4a5b6c7d", kStateActive, *now_);
  // A value other than zero, so that a conversion which reset the member would fail the
  // comparison.
  b.Operation.ServiceRevision = 17;

  // The old form differs from b in the two schema names alone. Equality after the read therefore
  // shows that both were raised and that nothing else changed.
  Bundle old = b;
  old.Schema = kBundleSchemaV3;
  old.Operation.Schema = kOperationSchemaV2;
  put(path("operations/v3.json"), old);
  base::Result<Bundle> read = self.readBundlePathLocked(path("operations/v3.json"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, b);

  // Two versions back, the result is the same bundle, reached in a single read.
  old.Schema = kBundleSchemaV2;
  old.Operation.Schema = kOperationSchemaV1;
  put(path("operations/v2.json"), old);
  read = self.readBundlePathLocked(path("operations/v2.json"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, b);

  // In a bundle that already has the current schema, the operation's schema comes back as it was
  // stored.
  Bundle keeps = b;
  keeps.Operation.Schema = kOperationSchemaV3;
  put(path("operations/v4.json"), keeps);
  read = self.readBundlePathLocked(path("operations/v4.json"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Operation.Schema, kOperationSchemaV3);

  // The file itself keeps its old form.
  EXPECT_NE(slurp(path("operations/v3.json")).find(kBundleSchemaV3), std::string::npos);
}

// At this level a missing file becomes ErrNotFound, the store's own error, and not the ErrNotExist
// that the plain strict read gives.
TEST_F(StoreTest, BundleReadRefusals) {
  Files f = open();
  const FilesInternal self(f);
  base::Result<Bundle> missing = self.readBundlePathLocked(path("operations/none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));

  Bundle b = bundle("5d0c7b1e-4a2f-4e8b-9c1d-2f3e4a5b6c7d", kStateActive, *now_);
  b.Schema = kBundleSchemaV3;
  base::Result<std::string> json = base::json::EncodeIndented(b);
  ASSERT_TRUE(json);
  std::string extra = *json;
  // Position 1 is just after the opening brace, so the record stays valid JSON with one undeclared
  // member. For an older version this ends in the unsupported schema error and not in an unknown
  // field error.
  extra.insert(1, "\"legacy\": 1,");
  spit(path("operations/v3.json"), extra);
  base::Result<Bundle> read = self.readBundlePathLocked(path("operations/v3.json"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "unsupported onboarding schema \"torvex.onboarding-bundle/v3\"");

  // A version the store does not know is refused by name.
  spit(path("operations/v9.json"), R"({"schema":"torvex.onboarding-bundle/v9"})");
  read = self.readBundlePathLocked(path("operations/v9.json"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "unsupported onboarding schema \"torvex.onboarding-bundle/v9\"");
}

// An outbox entry that is present but empty must still be written with these members, including a
// retry count of 0 and the zero time in year 1. Members that may be absent, such as the delivery
// address, do not appear.
TEST_F(StoreTest, MobilePairingOutboxIsWrittenWhole) {
  Bundle b = bundle("5d0c7b1e-4a2f-4e8b-9c1d-2f3e4a5b6c7d", kStateAwaitingTunnel, *now_);
  b.Outbox = MailOutboxEntry{};
  put(path("operations/m.json"), b);
  const std::string text = slurp(path("operations/m.json"));
  EXPECT_NE(text.find("\"outbox\": {\n    \"schema\": \"\",\n    \"message_id\": \"\",\n"
                      "    \"operation_id\": \"\",\n    \"template\": \"\",\n"
                      "    \"delivery_state\": \"\",\n    \"retry_count\": 0,\n"
                      "    \"created_at\": \"0001-01-01T00:00:00Z\"\n  }"),
            std::string::npos)
      << text;
}

// Pins the wire form of the messages. The response writes its empty strings and the port 0, so a
// reader finds those members even when they are unset.
TEST(OnboardMessagesTest, MembersAndRefusalText) {
  OnboardRequest request;
  request.Schema = kOnboardRequestSchemaV2;
  request.OnboardingRequestID = "5d0c7b1e-4a2f-4e8b-9c1d-2f3e4a5b6c7d";
  base::Result<std::string> json = base::json::EncodeCompact(request);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, R"({"schema":"torvex.onboard-request/v2",)"
                   R"("onboarding_request_id":"5d0c7b1e-4a2f-4e8b-9c1d-2f3e4a5b6c7d"})");

  OnboardResponse response;
  response.Schema = kOnboardResponseSchema;
  response.Status = kOnboardStatusAccepted;
  json = base::json::EncodeCompact(response);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json,
            R"({"schema":"torvex.onboard-response/v3","status":"accepted",)"
            R"("onboarding_request_id":"","worker_public_key":"","assigned_reverse_port":0})");

  // The text of the error carries the code alone. The waiting time can be had only by asking the
  // error for its DemoRefusal.
  const DemoRefusal refusal{.Code = "rate_limited", .RetryAfter = std::chrono::minutes(5)};
  const base::Error err = refusal.error();
  EXPECT_EQ(err.text(), "demo activation refused: rate_limited");
  // An assertion, because the next line dereferences the pointer.
  ASSERT_NE(err.as<DemoRefusal>(), nullptr);
  EXPECT_EQ(*err.as<DemoRefusal>(), refusal);
}

}  // namespace
}  // namespace torvex::onboarding
