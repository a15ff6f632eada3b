/*
 * Exercises the blob store on a real temporary directory: versioned replacement, removal, refused
 * arguments, damaged files, waiting for the lock and writers in several processes. Each test gets
 * its own root, which stays missing until the store or the test makes it, so its absence proves
 * that a refusal came before any disk work. The fixture's Exchange helper expects success, where a
 * conflict still counts as success; tests that expect an error call the store itself. An unchanged
 * inode or unchanged text stands for a file that was not replaced.
 */
#include "pkg/repoworker/gui_blob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/lock_testing.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

// Both have to parse as UUIDs, since the store refuses any other realm id before it builds a path.
constexpr const char* kRealm = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kOtherRealm = "4d5e6f7a-8b9c-4d0e-8f1a-2b3c4d5e6f7a";

// Builds the write without validating it, so the tests can also make invalid ones. An empty
// `expected` matches a realm that has no stored version.
guiblob::Write Set(std::string expected, std::string data) {
  guiblob::Write w;
  w.expected = std::move(expected);
  w.data = std::move(data);
  return w;
}

class GUIBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("gui-blob-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // Neither level below the temporary directory exists yet, so the first exchange has to create
    // both.
    store_.Root = dir_ + "/results/gui-blobs";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const char* realm = kRealm) const { return store_.Root + "/" + realm + ".json"; }
  // A failed stat gives 0, so comparing with the inode of an existing file also fails when the
  // file has vanished.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // A set, because directory order is unspecified. The iterator throws when Root is missing, so
  // call this only after an exchange. Leftover temporary files would show up here too.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store_.Root)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // A failure is recorded but does not end the test; the empty state returned then lets the later
  // checks run. Callers have to look at `conflict` themselves.
  guiblob::State Exchange(const std::optional<guiblob::Write>& write = std::nullopt) {
    base::Result<guiblob::State> got = store_.Exchange(base::Background(), kRealm, write);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : guiblob::State{};
  }

  std::string dir_;
  GUIBlobStore store_;
};

TEST_F(GUIBlobStoreTest, ARealmWithoutFileHasTheEmptyState) {
  guiblob::State got = Exchange();
  EXPECT_EQ(got,
            (guiblob::State{.realm_id = kRealm, .version = "", .data = "", .conflict = false}));
  // Reading made only the directory and the realm's lock file.
  EXPECT_EQ(names(), (std::set<std::string>{std::string(kRealm) + ".lock"}));
  // The mask 07777 takes in the set-id and sticky bits, so these must be clear as well as the
  // group and other bits.
  struct stat st {};
  ASSERT_EQ(::stat(store_.Root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The steps build on each other: every write after the first is judged against the version that
// the first one left in the file.
TEST_F(GUIBlobStoreTest, FirstWriteGetsAVersionAndAStaleOneConflicts) {
  guiblob::State first = Exchange(Set("", "<layout a&b>"));
  EXPECT_FALSE(first.conflict);
  EXPECT_EQ(first.data, "<layout a&b>");
  ASSERT_TRUE(base::IsCanonicalUuid(first.version)) << first.version;
  // In the 8-4-4-4-12 layout the third group begins at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is 4 in a random UUID.
  EXPECT_EQ(first.version[14], '4');
  // Pins the exact stored text: two-space indent, a final line feed, angle brackets and ampersand
  // escaped, and no `conflict` member.
  EXPECT_EQ(ReadText(file()), std::string("{\n  \"realm_id\": \"") + kRealm + "\",\n" +
                                  "  \"version\": \"" + first.version + "\",\n" +
                                  "  \"data\": \"\\u003clayout a\\u0026b\\u003e\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const ino_t stored = inode();

  // The same write again now meets a version: a conflict with the stored state.
  guiblob::State again = Exchange(Set("", "<layout a&b>"));
  EXPECT_TRUE(again.conflict);
  EXPECT_EQ(again.version, first.version);
  EXPECT_EQ(again.data, first.data);

  // A stale version, and the current one in upper case, conflict too.
  for (const std::string& expected :
       {std::string("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"), base::ToUpperASCII(first.version)}) {
    // Upper case passes validation, so the answer is a conflict and not an error: versions are
    // compared as text, not as UUID values.
    guiblob::State stale = Exchange(Set(expected, "lost"));
    EXPECT_TRUE(stale.conflict) << expected;
    EXPECT_EQ(stale.version, first.version);
    EXPECT_EQ(stale.data, "<layout a&b>");
  }
  // None of the three conflicts above replaced the file.
  EXPECT_EQ(inode(), stored);

  // The current version with the same data changes nothing.
  guiblob::State same = Exchange(Set(first.version, "<layout a&b>"));
  EXPECT_FALSE(same.conflict);
  EXPECT_EQ(same.version, first.version);
  EXPECT_EQ(inode(), stored);

  // The current version with new data, even empty, gets a new version.
  guiblob::State cleared = Exchange(Set(first.version, ""));
  EXPECT_FALSE(cleared.conflict);
  EXPECT_NE(cleared.version, first.version);
  EXPECT_EQ(cleared.data, "");
  // A separate read shows that the state answered to the writer is the one that was stored.
  guiblob::State read = Exchange();
  EXPECT_EQ(read, cleared);
  EXPECT_EQ(names(),
            (std::set<std::string>{std::string(kRealm) + ".json", std::string(kRealm) + ".lock"}));
}

TEST_F(GUIBlobStoreTest, RealmsAreKeptApart) {
  guiblob::State mine = Exchange(Set("", "mine"));
  base::Result<guiblob::State> other =
      store_.Exchange(base::Background(), kOtherRealm, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->realm_id, kOtherRealm);
  EXPECT_EQ(other->data, "");

  // A held lock of one realm does not stop another realm's exchange.
  base::Result<testing::LockHolder> held =
      testing::LockHolder::Start(store_.Root + "/" + kOtherRealm + ".lock");
  ASSERT_TRUE(held) << held.error().text();
  // The wait for a lock has no bound, so if realms shared one lock this call would hang instead of
  // failing.
  EXPECT_EQ(Exchange(), mine);
}

TEST_F(GUIBlobStoreTest, DeleteRealm) {
  // An Error tests true when it holds an error, so ASSERT_FALSE asserts success here and below.
  ASSERT_FALSE(store_.DeleteRealm(kRealm));  // nothing stored yet
  guiblob::State first = Exchange(Set("", "x"));
  ASSERT_FALSE(store_.DeleteRealm(kRealm));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(Exchange(),
            (guiblob::State{.realm_id = kRealm, .version = "", .data = "", .conflict = false}));
  // The old version means nothing any more.
  EXPECT_TRUE(Exchange(Set(first.version, "y")).conflict);

  // The realm id is checked before the root, and both before anything is created or locked.
  EXPECT_FALSE(store_.DeleteRealm("not-a-uuid").ok());
  GUIBlobStore relative{.Root = "gui-blobs"};
  EXPECT_TRUE(relative.DeleteRealm(kRealm).is(ErrGUIBlobRootNotAbsolute));
}

TEST_F(GUIBlobStoreTest, RefusedArguments) {
  base::Result<guiblob::State> got = store_.Exchange(base::Background(), "realm-1", std::nullopt);
  ASSERT_FALSE(got);
  // The parser's own error comes through without added text.
  EXPECT_EQ(got.error().text(), base::ParseUuid("realm-1").error().text());

  GUIBlobStore relative{.Root = "results/gui-blobs"};
  got = relative.Exchange(base::Background(), kRealm, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GUI blob root must be absolute");

  struct Case {
    guiblob::Write write;
    const char* want;
  };
  // In order: a version that is no UUID, one byte over the data limit, a byte that cannot occur in
  // UTF-8, and data that is exactly at the data limit but grows sixfold when escaped and so breaks
  // the envelope limit instead.
  const Case cases[] = {
      {Set("1", "x"), "invalid GUI blob version"},
      {Set("", std::string(guiblob::kMaxDataBytes + 1, 'x')), "invalid GUI blob size or encoding"},
      {Set("", "\xff"), "invalid GUI blob size or encoding"},
      {Set("", std::string(guiblob::kMaxDataBytes, '<')), "GUI blob exceeds transport envelope"},
  };
  for (const Case& c : cases) {
    got = store_.Exchange(base::Background(), kRealm, c.write);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Refused writes touched nothing, not even the directory.
  EXPECT_FALSE(std::filesystem::exists(store_.Root));
}

// Data whose escaped text takes `escaped` bytes: each "<" takes six.
std::string DataEscapingTo(std::size_t escaped) {
  // 4000 angles escape to 24000 bytes and each "a" adds one, so the raw data is 20000 bytes
  // shorter than its escaped form. That keeps it within the data limit while the escaped form
  // reaches the envelope limit. `escaped` must be at least 24000, or the unsigned subtraction
  // wraps.
  constexpr std::size_t kAngles = 4000;
  return std::string(kAngles, '<') + std::string(escaped - 6 * kAngles, 'a');
}

// The envelope is 25 bytes plus the escaped version and data; a new version
// takes 36 of them.
constexpr std::size_t kRoomBesideNewVersion = guiblob::kMaxEnvelopeBytes - 25 - 36;

// Probes the envelope limit to the byte. `largest` fills it exactly once a 36-character version is
// stored beside it, and `over` is one byte more.
TEST_F(GUIBlobStoreTest, OnlyStatesThatReadBackAreStored) {
  const std::string largest = DataEscapingTo(kRoomBesideNewVersion);
  const std::string over = DataEscapingTo(kRoomBesideNewVersion + 1);
  ASSERT_LE(largest.size(), guiblob::kMaxDataBytes);
  // Measured with an empty `expected`, the larger write is within its rules.
  ASSERT_FALSE(Set("", over).Validate());

  // With an empty `expected` the write measures 35 bytes under the limit and passes. The new
  // version adds 36, which puts the state one byte over, so it is refused before anything is
  // stored.
  base::Result<guiblob::State> got = store_.Exchange(base::Background(), kRealm, Set("", over));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GUI blob exceeds transport envelope");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(Exchange(), (guiblob::State{.realm_id = kRealm, .version = "", .data = ""}));

  guiblob::State stored = Exchange(Set("", largest));
  EXPECT_EQ(stored.data, largest);
  EXPECT_EQ(Exchange(), stored);
  // Changing one byte keeps the length, so the replacement also sits exactly at the limit, yet it
  // differs and is not answered as unchanged data.
  std::string replacement = largest;
  replacement.back() = 'b';
  guiblob::State replaced = Exchange(Set(stored.version, replacement));
  EXPECT_NE(replaced.version, stored.version);
  EXPECT_EQ(Exchange(), replaced);

  // A stored version in the 32-digit form leaves a matching write four bytes
  // more than the canonical new version will: measured as stored, it is
  // refused and the earlier state stays and answers.
  const std::string short_version = "5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b";
  const std::string earlier = std::string(R"({"realm_id":")") + kRealm + R"(","version":")" +
                              short_version + R"(","data":"old"})";
  WriteText(file(), earlier);
  // Its envelope is 25 + 32 + (kMaxEnvelopeBytes - 61 + 4), exactly the limit, so the write itself
  // passes. With 36 characters in place of 32 the state is four bytes over.
  const guiblob::Write matching = Set(short_version, DataEscapingTo(kRoomBesideNewVersion + 4));
  ASSERT_FALSE(matching.Validate());
  got = store_.Exchange(base::Background(), kRealm, matching);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GUI blob exceeds transport envelope");
  // Even the compact layout written by hand is still there, so the file was not rewritten with its
  // old content.
  EXPECT_EQ(ReadText(file()), earlier);
  EXPECT_EQ(Exchange(),
            (guiblob::State{.realm_id = kRealm, .version = short_version, .data = "old"}));
}

// The context is checked first once the lock is held, before the file is read, so an ended one
// stores nothing even when the lock was free at once.
TEST_F(GUIBlobStoreTest, AnEndedContextIsNoticedUnderTheLock) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<guiblob::State> got = store_.Exchange(ctx, kRealm, Set("", "x"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(GUIBlobStoreTest, TheWaitForTheLockOutlastsTheContext) {
  // The lock is taken before any exchange has run, so the test has to make Root itself.
  std::filesystem::create_directories(store_.Root);
  base::Result<testing::LockHolder> held =
      testing::LockHolder::Start(store_.Root + "/" + kRealm + ".lock");
  ASSERT_TRUE(held) << held.error().text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(10));
  // Written by the thread and read here only after join, which orders the two. `finished` is
  // atomic because it is read while the thread may still run.
  base::Result<guiblob::State> got = base::Fail(base::Error::New("not run"));
  std::atomic<bool> finished = false;
  std::thread exchange([&, ctx = ctx] {
    got = store_.Exchange(ctx, kRealm, Set("", "x"));
    finished = true;
  });
  // The exchange still waits after its deadline; it ends only once the lock
  // is free, and then reports the ended context instead of writing.
  while (!ctx.done()) (void)ctx.wait_for(std::chrono::milliseconds(5));
  (void)base::Background().wait_for(std::chrono::milliseconds(100));
  // EXPECT and not ASSERT: returning from the test here would destroy a joinable thread, which
  // terminates the program.
  EXPECT_FALSE(finished) << "the wait for the lock ended with the context";
  // Must come before join, since the exchange cannot end while the lock is held.
  held->release();
  exchange.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrDeadlineExceeded)) << got.error().text();
  EXPECT_FALSE(std::filesystem::exists(file()));
  cancel();
}

TEST_F(GUIBlobStoreTest, DamagedStoredStates) {
  std::filesystem::create_directories(store_.Root);
  const std::string head = std::string(R"({"realm_id":")");
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: a decoding error
  };
  // The first text is one byte over the limit. The store reads up to the limit plus one, which is
  // enough to tell such a file from one that just fits.
  const std::vector<Case> cases = {
      {"too large", std::string(kMaxGUIBlobFileBytes + 1, ' '), "GUI blob envelope too large"},
      {"undecodable", "{\"realm_id\":", ""},
      {"another realm", head + kOtherRealm + R"(","version":"","data":""})",
       "GUI blob identity mismatch"},
      {"stored conflict", head + kRealm + R"(","version":"","data":"","conflict":true})",
       "GUI blob identity mismatch"},
      {"unversioned", head + kRealm + R"(","version":"","data":"x"})", "unversioned GUI blob"},
      {"bad version", head + kRealm + R"(","version":"7","data":"x"})", "invalid GUI blob version"},
  };
  for (const Case& c : cases) {
    WriteText(file(), c.text);
    // Each text is met by a read and by a write. The write's empty `expected` would match the
    // empty version in some of them, so it has to fail on the stored state before versions are
    // compared.
    for (const std::optional<guiblob::Write>& write :
         {std::optional<guiblob::Write>(), std::optional<guiblob::Write>(Set("", "new"))}) {
      base::Result<guiblob::State> got = store_.Exchange(base::Background(), kRealm, write);
      ASSERT_FALSE(got) << c.name;
      if (!c.want.empty()) {
        EXPECT_EQ(got.error().text(), c.want) << c.name;
      }
    }
    // A write does not repair or replace a damaged file.
    EXPECT_EQ(ReadText(file()), c.text) << c.name;
  }

  // A file of exactly the limit is read; members it does not know are ignored.
  std::string fits = head + kRealm + R"(","version":"","data":"","seen_by":"mobile"})";
  // Trailing spaces are valid JSON whitespace, so padding reaches the limit without changing the
  // value.
  fits.resize(kMaxGUIBlobFileBytes, ' ');
  WriteText(file(), fits);
  EXPECT_EQ(Exchange().realm_id, kRealm);
}

// Writers in separate processes that each read, change and write back lose
// no update: the realm's lock covers the whole compare and write.
TEST_F(GUIBlobStoreTest, ConcurrentProcessesLoseNoUpdate) {
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 20;
  // The children parse the data as a number, and std::stoi throws on empty text, so the count has
  // to start from a stored "0".
  ASSERT_TRUE(store_.Exchange(base::Background(), kRealm, Set("", "0")));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on these paths, so it never runs the fixture's TearDown,
    // which would remove the directory under the other processes. Status 2 means a failed read and
    // 3 a failed write.
    if (pid == 0) {
      int done = 0;
      while (done < kIncrements) {
        base::Result<guiblob::State> seen =
            store_.Exchange(base::Background(), kRealm, std::nullopt);
        if (!seen) ::_exit(2);
        const std::string next = std::to_string(std::stoi(seen->data) + 1);
        base::Result<guiblob::State> wrote =
            store_.Exchange(base::Background(), kRealm, Set(seen->version, next));
        if (!wrote) ::_exit(3);
        // A conflict means another process wrote between this read and write. The round is then
        // repeated from a fresh read and is not counted.
        if (!wrote->conflict) ++done;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // 4 processes with 20 counted increments each give 80; a lost update would leave less.
  EXPECT_EQ(Exchange().data, std::to_string(kProcesses * kIncrements));
}

}  // namespace
}  // namespace torvex::repoworker
