/*
 * Runs the store against a real temporary directory, building uploads by hand and checking both
 * the returned results and the files left on disk. The tests cover which uploads are listed, the
 * path from claim to release or removal, the return of claims whose process died, and links that
 * must not be followed. A base::Error is true when it holds an error, so EXPECT_FALSE around
 * Release, Remove or ReleaseAbandoned expects success, while around Claim or OpenPayload, which
 * return a result, it expects failure.
 */
#include "public-shares/intake/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {
namespace {

namespace fs = std::filesystem;

// The ids sort as kA, kB, kC, which the expected lists rely on.
constexpr const char* kA = "0a000000-0000-4000-8000-000000000001";
constexpr const char* kB = "0b000000-0000-4000-8000-000000000002";
constexpr const char* kC = "0c000000-0000-4000-8000-000000000003";

// The root is a subdirectory of the temporary directory, so tests can place link targets beside
// it, outside the store's reach, and still have them cleaned up.
class IntakeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("intake-store-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    store_.Root = dir_ + "/intake";
    fs::create_directories(store_.Root);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a complete upload. READY is created whatever `state` says, so an upload with the state
  // "receiving" is turned away by its record and not by its marker.
  std::string Upload(const std::string& id, const std::string& state = "ready") {
    const std::string d = store_.Root + "/" + id;
    fs::create_directories(d);
    Record r;
    r.Schema = std::string(kRecordSchema);
    r.UploadID = id;
    r.ChannelID = kC;
    r.OriginalName = "a.pdf";
    r.Size = 3;
    r.State = state;
    base::Result<std::string> text = base::json::EncodeIndented(r);
    std::ofstream(d + "/meta.json") << *text << "\n";
    std::ofstream(d + "/payload") << "abc";
    std::ofstream(d + "/READY") << id << "\n";
    return d;
  }
  // Returns only the ids, in the order listed; a listing that fails is reported and gives an empty
  // list.
  std::vector<std::string> Ready() {
    base::Result<std::vector<Record>> list = store_.ListReady();
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    if (list) {
      for (const Record& r : *list) ids.push_back(r.UploadID);
    }
    return ids;
  }

  std::string dir_;
  Store store_;
};

TEST_F(IntakeStoreTest, ListsReadyUploadsInNameOrderPassingOverOthers) {
  // Created in reverse order, so the expected order must come from sorting.
  Upload(kB);
  Upload(kA);
  Upload(kC, "receiving");
  using V = std::vector<std::string>;
  EXPECT_EQ(Ready(), (V{kA, kB}));
  // Unreadable, oversized, linked or undecodable records are passed over
  // rather than failing every pass.
  const std::string b = store_.Root + "/" + kB;
  // Each case puts something else in place of kB's meta.json. The loop removes the former one
  // first, so the cases do not build on each other.
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"directory", [&] { fs::remove(b + "/meta.json"); fs::create_directory(b + "/meta.json"); }},
      {"fifo", [&] { ::mkfifo((b + "/meta.json").c_str(), 0660); }},
      {"link", [&] { fs::create_symlink(dir_ + "/elsewhere.json", b + "/meta.json"); }},
      {"oversized", [&] { std::ofstream(b + "/meta.json") << std::string(kRecordLimit + 1, ' '); }},
      {"garbage", [&] { std::ofstream(b + "/meta.json") << "{"; }},
      {"other id", [&] {
         std::ofstream(b + "/meta.json") << "{\"upload_id\":\"" << kA << "\",\"state\":\"ready\"}";
       }},
  };
  // The link's target is a record that would be accepted for kB, so only the refusal to follow the
  // link keeps it out.
  std::ofstream(dir_ + "/elsewhere.json") << "{\"upload_id\":\"" << kB
                                          << "\",\"state\":\"ready\"}";
  for (const Case& c : cases) {
    fs::remove_all(b + "/meta.json");
    c.spoil();
    EXPECT_EQ(Ready(), (V{kA})) << c.name;
  }
  // A stray file and a link in the root are not uploads.
  std::ofstream(store_.Root + "/readme.txt") << "x";
  // The link's name is still a UUID, starting with 0d instead of 0c, so the name filter alone does
  // not exclude it.
  fs::create_directory_symlink(b, store_.Root + "/" + std::string(kC).replace(0, 2, "0d"));
  EXPECT_EQ(Ready(), (V{kA}));
}

TEST_F(IntakeStoreTest, MissingOrRelativeRoot) {
  store_.Root = dir_ + "/none";
  EXPECT_TRUE(Ready().empty());
  // Nothing to remove counts as success, whereas the relative root below is refused before
  // anything is opened.
  EXPECT_FALSE(store_.Remove(kA));
  store_.Root = "intake";
  EXPECT_TRUE(store_.ListReady().error().is(ErrIncomplete));
  EXPECT_TRUE(store_.Claim(kA).error().is(ErrIncomplete));
  EXPECT_TRUE(store_.Remove(kA).is(ErrIncomplete));
}

TEST_F(IntakeStoreTest, ClaimReleaseAndRemove) {
  const std::string a = Upload(kA);
  base::Result<ClaimLease> lease = store_.Claim(kA);
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_TRUE(fs::exists(a + "/PROCESSING"));
  EXPECT_FALSE(fs::exists(a + "/READY"));
  EXPECT_TRUE(Ready().empty());
  // The second claim finds no READY to rename, so the first claim's marker stays as it was.
  EXPECT_FALSE(store_.Claim(kA));  // already claimed: nothing changes
  EXPECT_TRUE(fs::exists(a + "/PROCESSING"));
  EXPECT_TRUE(store_.Claim("not-an-id").error().is(ErrIncomplete));
  // The release works while the lease is still open, because it only renames the marker.
  EXPECT_FALSE(store_.Release(kA));
  lease->Close();
  EXPECT_EQ(Ready(), std::vector<std::string>{kA});
  EXPECT_FALSE(store_.Remove(kA));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(store_.Remove(kA));
  EXPECT_TRUE(fs::exists(store_.Root + "/.intake-budget.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((store_.Root + "/.intake-budget.lock").c_str(), &st), 0);
  // The exact mode is expected whatever the umask, since the creator sets it with fchmod.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(IntakeStoreTest, AbandonedClaimsReturnToReady) {
  Upload(kA);
  Upload(kB);
  base::Result<ClaimLease> held = store_.Claim(kA);
  ASSERT_TRUE(held);
  // kB claimed by a process that died.
  pid_t child = ::fork();
  // The child also inherits the descriptor of kA's claim. Its exit does not free that lock,
  // because the parent still has the same open file; kB's lock was opened in the child alone and
  // ends with it.
  if (child == 0) {
    base::Result<ClaimLease> lease = store_.Claim(kB);
    ::_exit(lease ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  // Both uploads are at PROCESSING here; the dead child's claim comes back only through
  // ReleaseAbandoned.
  EXPECT_TRUE(Ready().empty());
  EXPECT_FALSE(store_.ReleaseAbandoned());
  EXPECT_EQ(Ready(), std::vector<std::string>{kB});  // kA is still held
  // Closing the lease leaves the marker at PROCESSING; the next ReleaseAbandoned finds it unlocked
  // and renames it.
  held->Close();
  EXPECT_FALSE(store_.ReleaseAbandoned());
  EXPECT_EQ(Ready(), (std::vector<std::string>{kA, kB}));
  // Nothing new appears in the root.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store_.Root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".intake-budget.lock", kA, kB}));
}

TEST_F(IntakeStoreTest, PayloadAndRemovalFollowNoLink) {
  const std::string a = Upload(kA);
  ASSERT_TRUE(store_.OpenPayload(kA));
  EXPECT_EQ(store_.PayloadPath(kA), store_.Root + "/" + kA + "/payload");
  fs::create_directories(dir_ + "/state");
  std::ofstream(dir_ + "/state/secret") << "s";
  fs::remove(a + "/payload");
  fs::create_symlink(dir_ + "/state/secret", a + "/payload");
  EXPECT_FALSE(store_.OpenPayload(kA));
  // Removal now meets a link to a file and a link to a directory; both are unlinked, and the
  // secret behind them must survive.
  fs::create_directory_symlink(dir_ + "/state", a + "/sub");
  EXPECT_FALSE(store_.Remove(kA));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(dir_ + "/state/secret"));
  // An upload directory replaced by a link: the link goes, not its target.
  fs::create_directory_symlink(dir_ + "/state", store_.Root + "/" + kB);
  // Here the link stands in the middle of the path, at the upload directory, and not at the
  // payload itself.
  EXPECT_FALSE(store_.OpenPayload(kB));
  EXPECT_FALSE(store_.Remove(kB));
  EXPECT_FALSE(fs::exists(store_.Root + "/" + kB));
  EXPECT_TRUE(fs::exists(dir_ + "/state/secret"));
}

TEST_F(IntakeStoreTest, RecordsAreReadUpToTheBudgetsBound) {
  const std::string a = Upload(kA);
  std::string text;
  {
    std::ifstream in(a + "/meta.json");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The subtraction below is unsigned and would wrap round if the text were longer than the limit.
  ASSERT_LT(text.size(), kRecordLimit);
  // Trailing blanks keep the record decodable: only the size decides.
  for (const auto& [size, listed] : {std::pair{kRecordLimit, true}, std::pair{kRecordLimit + 1, false}}) {
    // A text of 400 bytes, for example, gets 15984 blanks to reach 16384 and is listed; with one
    // more blank it is not.
    std::ofstream(a + "/meta.json", std::ios::trunc) << text << std::string(size - text.size(), ' ');
    EXPECT_EQ(Ready().size(), listed ? 1u : 0u) << size;
  }
}

// The reaper's steps in order, each with its outcome and the ready list
// after it.
TEST_F(IntakeStoreTest, ReaperStepsTable) {
  Upload(kA);
  Upload(kB);
  // Keeps the latest claim locked between steps. A failed claim leaves it alone, and the next
  // successful one replaces it: claiming kB drops the lease on kA, which was released by then.
  std::optional<ClaimLease> held;
  enum Op { kClaim, kRelease, kRemove };
  struct Step {
    Op op;
    std::string id;
    bool ok;
    std::vector<std::string> ready;
  } steps[] = {
      {kClaim, kA, true, {kB}},
      {kClaim, kA, false, {kB}},  // claimed already: nothing changes
      {kRelease, kA, true, {kA, kB}},
      {kRelease, kA, false, {kA, kB}},  // not claimed
      {kClaim, kB, true, {kA}},
      {kRemove, kB, true, {kA}},
      {kRemove, kB, true, {kA}},  // gone already
      {kRemove, kC, true, {kA}},  // never there
      {kClaim, kC, false, {kA}},
      {kRelease, kC, false, {kA}},
      {kClaim, "not-an-id", false, {kA}},
      {kRemove, kA, true, {}},
  };
  // The steps share one store, so each starts from the state the former left; the step number in
  // the message shows where the sequence first went wrong.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    bool ok = false;
    switch (s.op) {
      case kClaim: {
        base::Result<ClaimLease> lease = store_.Claim(s.id);
        ok = lease.has_value();
        if (lease) held.emplace(std::move(*lease));
        break;
      }
      case kRelease:
        ok = !store_.Release(s.id);
        break;
      case kRemove:
        ok = !store_.Remove(s.id);
        break;
    }
    EXPECT_EQ(ok, s.ok) << "step " << i;
    EXPECT_EQ(Ready(), s.ready) << "step " << i;
  }
  // Remove of an id under a root that does not exist, and of a bad id.
  store_.Root = dir_ + "/none";
  EXPECT_FALSE(store_.Remove(kA));
  // Remove returns before it takes the budget lock, so neither the root nor a lock file is
  // created.
  EXPECT_FALSE(fs::exists(store_.Root));
  EXPECT_TRUE(store_.Remove("not-an-id").is(ErrIncomplete));
}

}  // namespace
}  // namespace torvex::publicshares::intake
