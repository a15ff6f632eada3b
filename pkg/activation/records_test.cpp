/*
 * Checks the store's file rules against real files in a test server's directory. Table cases write
 * one text each and compare the reader's value or its exact error message, so a changed message
 * fails here too. The lock test uses a child process as the holder and a pipe to learn when it has
 * the lock. The fence tests cover the manager's reader, the validation of ids before a fence is
 * written, and the written JSON form.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/command.hpp"
#include "base/context.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::WriteFile;

// A complete receipt whose `at` is the instant FixedNow() returns; the tests below compare the
// two.
const char* const kReceipt = R"({"schema": "torvex.possession-receipt/v1",
 "operation_id": "o", "client_id": "c", "at": "2030-01-02T03:04:05Z"})";

// The cases grow or alter one good receipt. The padding is computed from its length, so the two
// limit cases are exactly 65536 and 65537 bytes whatever the receipt's text. The "other schema"
// case has no further members and still reaches the schema comparison, which shows that absent
// members are not refused by the decoder.
TEST(StoreFileTest, StrictReadRules) {
  Server server;
  const std::string path = server.root() + "/proofs/x.json";
  const std::string receipt = kReceipt;
  const struct {
    const char* name;
    std::string text;
    std::string message;  // empty: read
  } cases[] = {
      {"plain", receipt, ""},
      {"white space after", receipt + "\n\n  ", ""},
      {"at the limit", receipt + std::string(kMaxStoreFileBytes - receipt.size(), ' '), ""},
      {"past the limit", receipt + std::string(kMaxStoreFileBytes + 1 - receipt.size(), ' '),
       "activation JSON exceeds 64 KiB"},
      {"second value", receipt + "{}", "activation JSON contains trailing data"},
      {"garbage after", receipt + "x", "activation JSON contains trailing data"},
      {"undeclared member",
       R"({"schema": "torvex.possession-receipt/v1", "extra": 1})",
       "json: unknown field \"extra\""},
      {"other schema", R"({"schema": "torvex.possession-receipt/v2"})",
       "unexpected activation schema \"torvex.possession-receipt/v2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so nothing of the case before it remains.
    WriteFile(path, c.text, 0644);  // no mode check
    base::Result<Receipt> r = readReceipt(path);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->at, FixedNow());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
  // The not-found error must survive readStrict unchanged, since callers tell a missing file from
  // a damaged one by it.
  EXPECT_TRUE(readReceipt(server.root() + "/proofs/none.json").error().is(base::ErrNotExist));
}

// Writes a record with some optional members set and others empty, looks at the raw text, then
// reads it back. The defaulted comparison covers every field, so a member left out of json_members
// shows up as soon as the test gives it a value.
TEST(StoreFileTest, RecordRoundTripsInDeclaredOrder) {
  Server server;
  Record r;
  r.schema = kRecordSchema;
  r.operation_id = Id(1, 'o');
  r.client_id = Id(1);
  r.state = "active";
  r.created_at = FixedNow();
  r.expires_at = FixedNow();
  // 120000000 nanoseconds are 0.12 s, which must be written as "05.12Z" without trailing zeros.
  r.activated_at = FixedNow().add(std::chrono::nanoseconds(120000000));
  r.service_revision = 7;
  // The directory "new" does not exist yet, so the write has to create it; its mode is checked at
  // the end.
  const std::string path = server.root() + "/records/new/r.json";
  // An Error is true when something failed, hence ASSERT_FALSE for success.
  ASSERT_FALSE(atomicWriteJSON(path, r, 0600));
  const std::string text = ReadFile(path);
  EXPECT_LT(text.find("\"expires_at\""), text.find("\"activated_at\""));
  EXPECT_NE(text.find("\"activated_at\": \"2030-01-02T03:04:05.12Z\""), std::string::npos);
  // `kind` was left empty and is declared with kOmitEmpty, so not even its name may appear.
  EXPECT_EQ(text.find("kind"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(*readRecord(path), r);
  struct stat st {};
  ASSERT_EQ(::stat((server.root() + "/records/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoreFileTest, LockWaitsForItsHolder) {
  Server server;
  Manager manager = server.NewManager();
  // flock(1) holds the lock until its standard input closes.
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  base::Command holder;
  holder.path = "/usr/bin/flock";
  // flock starts the shell only once it has the lock, so "held" on standard output proves the lock
  // is taken. `read x` then keeps the shell, and with it the lock, alive.
  holder.args = {manager.lockPath(), "/bin/sh", "-c", "echo held; read x"};
  holder.stdin_from = base::Input::FromFd(pipe->read.get());
  base::Result<base::Pipe> out = base::MakePipe();
  ASSERT_TRUE(out);
  holder.stdout_to = base::Output::ToFd(out->write.get());
  base::Result<base::Process> process = holder.start(base::Background());
  ASSERT_TRUE(process) << process.error().text();
  (void)out->write.close();
  char c = 0;
  // Blocks until the holder has reported. The parent closed its own write end first, so a holder
  // that dies early gives end of file and a failed assertion instead of an endless wait.
  ASSERT_EQ(::read(out->read.get(), &c, 1), 1);

  // 60 ms leave room for a few polls at 20 ms each, and the lock stays held throughout, so the
  // deadline must end the wait.
  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(60));
  bool ran = false;
  base::Error err = withFileLockContext(short_ctx, manager.lockPath(), [&] {
    ran = true;
    return base::Error();
  });
  cancel();
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_FALSE(ran);
  (void)pipe->write.close();
  (void)process->wait();
  // Closing the pipe ended the shell's `read`, and wait() returned after the holder exited, so the
  // lock is free now. `ran` is still false here, which makes the last check proof that this second
  // callback ran.
  EXPECT_FALSE(manager.withStoreLock([&] {
    ran = true;
    return base::Error();
  }));
  EXPECT_TRUE(ran);
}

TEST(FenceTest, ReadersOfTheFenceRecord) {
  Server server;
  Manager manager = server.NewManager();
  const std::string realm = Id(1, 'r');
  const std::string path = server.root() + "/realm-removal-fences/" + realm + ".json";
  // Builds the fence by hand instead of encoding a RealmRemovalFence, so that lists and members
  // the writer would not produce can be tested. `extra` goes in just before the closing brace.
  auto fence_text = [&](const std::string& realm_id, const std::string& ids,
                        const std::string& extra = "") {
    return R"({"schema": "torvex.realm-removal-fence/v1", "operation_id": ")" + Id(9, 'o') +
           R"(", "realm_id": ")" + realm_id + R"(", "client_ids": )" + ids +
           R"(, "created_at": "2030-01-02T03:04:05Z")" + extra + "}";
  };
  const std::string sorted = "[\"" + Id(1) + "\", \"" + Id(2) + "\"]";
  const std::string invalid = "realm removal admission fence is invalid";
  const struct {
    const char* name;
    std::string text;  // empty: no file
    bool found;
    std::string message;
  } cases[] = {
      {"absent", "", false, ""},
      {"sorted", fence_text(realm, sorted), true, ""},
      {"null list", fence_text(realm, "null"), true, ""},
      {"unsorted", fence_text(realm, "[\"" + Id(2) + "\", \"" + Id(1) + "\"]"), false, invalid},
      {"repeated", fence_text(realm, "[\"" + Id(1) + "\", \"" + Id(1) + "\"]"), false, invalid},
      {"not a uuid", fence_text(realm, "[\"x\"]"), false, invalid},
      {"other realm", fence_text(Id(2, 'r'), sorted), false, invalid},
      {"extra member", fence_text(realm, sorted, R"(, "note": "x")"), false,
       "json: unknown field \"note\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without a file, so an empty text really tests absence.
    std::filesystem::remove(path);
    if (!c.text.empty()) WriteFile(path, c.text);
    auto [fence, found, err] = manager.RealmRemovalFenceForRealm(realm);
    EXPECT_EQ(found, c.found);
    // An Error without a failure has an empty text, so one comparison serves both outcomes. An
    // absent fence is no error: `found` is false and the message is empty.
    EXPECT_EQ(err.text(), c.message);
    if (found) {
      EXPECT_EQ(fence.operation_id, Id(9, 'o'));
    }
  }
  // An id that is not a UUID is an error, not an absent fence.
  auto [fence, found, err] = manager.RealmRemovalFenceForRealm("../x");
  EXPECT_EQ(err.text(), "realm removal fence realm_id must be UUID");

  // The validation sorts its input, here 3, 1 into 1, 3, while the reader above refuses an
  // unsorted list. A repeated id is refused by both and not merged.
  base::Result<std::vector<std::string>> ids =
      validateRealmRemovalFenceIDs(realm, Id(9, 'o'), {Id(3), Id(1)});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{Id(1), Id(3)}));
  EXPECT_EQ(validateRealmRemovalFenceIDs(realm, "op", {}).error().text(),
            "realm removal fence operation_id must be UUID");
  EXPECT_EQ(validateRealmRemovalFenceIDs(realm, Id(9, 'o'), {Id(1), Id(1)}).error().text(),
            "realm removal fence contains duplicate client_id");
}

// An empty list is written as null and not as []; the "null list" case above shows that the reader
// accepts this form.
TEST(FenceTest, WrittenFormHasNullForNoClients) {
  RealmRemovalFence fence{std::string(kFenceSchema), Id(9, 'o'), Id(1, 'r'), {}, FixedNow()};
  base::Result<std::string> text = base::json::EncodeIndented(fence);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"client_ids\": null"), std::string::npos);
}

}  // namespace
}  // namespace torvex::activation
