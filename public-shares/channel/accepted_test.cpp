/*
 * Checks upload receipts and outcomes, first as values and then as files that a store writes under
 * a temporary directory. The validity table starts from a status that passes, applies one change
 * per row and compares the verdict. The fixture tests write through the store, then list, read
 * back or purge, and look at what is left on disk. They share a clock the test sets by hand, so
 * the retention test can place records exactly at the age limit by moving the time between writing
 * and purging.
 */
#include "public-shares/channel/accepted.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::publicshares::channel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kUpload = "dddddddd-0000-4000-8000-000000000001";
constexpr const char* kUpload2 = "dddddddd-0000-4000-8000-000000000002";
// Upper-case digits, since a digest may be of either case. The outcome test also expects them back
// on disk unchanged, not folded to lower case.
const std::string kSha(64, 'A');

// A bare state leaves each other detail empty or zero, which is the smallest form of a verdict.
// Table rows then add one detail, such as size 1 on "pending", to show that it is refused.
UploadStatus St(std::string state, std::string reason = "", std::string path = "",
               std::int64_t size = 0, std::string sha = "", std::int64_t revision = 0) {
  UploadStatus s;
  s.UploadID = kUpload;
  s.State = std::move(state);
  s.Reason = std::move(reason);
  s.RepoPath = std::move(path);
  s.Size = size;
  s.SHA256 = std::move(sha);
  s.Revision = revision;
  return s;
}

// Leaves Schema and AcceptedAt unset. The listing test relies on this: it expects the store to
// have filled in both.
Accepted Receipt(std::string channel, std::string upload, std::string path = "",
                 std::string name = "") {
  Accepted a;
  a.ChannelID = std::move(channel);
  a.UploadID = std::move(upload);
  a.RepoPath = std::move(path);
  a.OriginalName = std::move(name);
  return a;
}

// Passes Valid() as it stands, which is what the first table row checks with an empty change.
// Revision 0 is allowed for an accepted upload, while size 0 is not.
UploadStatus Accept(const std::string& id = kUpload) {
  return {id, "accepted", "", "inbox/a.txt", 12, std::string(64, 'f'), 0};
}

TEST(UploadStatusValid, Table) {
  const struct {
    std::string name;
    // May adjust one field of the accepted status or replace the whole value, as the rows that
    // call St do.
    std::function<void(UploadStatus&)> change;
    bool want;
  } cases[] = {
      {"accepted, revision 0", [](UploadStatus&) {}, true},
      {"accepted, revision 9", [](UploadStatus& s) { s.Revision = 9; }, true},
      {"accepted, upper-case digest", [](UploadStatus& s) { s.SHA256 = kSha; }, true},
      {"accepted, size 0", [](UploadStatus& s) { s.Size = 0; }, false},
      {"accepted, 4096-byte path", [](UploadStatus& s) { s.RepoPath = std::string(4096, 'a'); }, true},
      {"accepted, 4097-byte path", [](UploadStatus& s) { s.RepoPath = std::string(4097, 'a'); }, false},
      {"accepted, backslash", [](UploadStatus& s) { s.RepoPath = "a\\b"; }, false},
      {"accepted, line feed", [](UploadStatus& s) { s.RepoPath = "a\nb"; }, false},
      {"accepted, NUL", [](UploadStatus& s) { s.RepoPath = std::string("a\0b", 3); }, false},
      {"accepted, short digest", [](UploadStatus& s) { s.SHA256.pop_back(); }, false},
      {"accepted, digest not hex", [](UploadStatus& s) { s.SHA256[0] = 'g'; }, false},
      {"accepted, negative revision", [](UploadStatus& s) { s.Revision = -1; }, false},
      {"accepted with reason", [](UploadStatus& s) { s.Reason = "antivirus"; }, false},
      {"upper-case id", [](UploadStatus& s) { s.UploadID = "DDDDDDDD-0000-4000-8000-000000000001"; }, false},
      {"unhyphenated id", [](UploadStatus& s) { s.UploadID = "dddddddd000040008000000000000001"; }, false},
      {"pending", [](UploadStatus& s) { s = St("pending"); }, true},
      {"pending with reason", [](UploadStatus& s) { s = St("pending", "scanner"); }, false},
      {"pending with path", [](UploadStatus& s) { s = St("pending", "", "a"); }, false},
      {"pending with size", [](UploadStatus& s) { s = St("pending", "", "", 1); }, false},
      {"pending with revision", [](UploadStatus& s) { s = St("pending", "", "", 0, "", 1); }, false},
      {"rejected antivirus", [](UploadStatus& s) { s = St("rejected", "antivirus"); }, true},
      {"rejected other", [](UploadStatus& s) { s = St("rejected", "scanner"); }, false},
      {"rejected with digest", [](UploadStatus& s) { s = St("rejected", "antivirus", "", 0, kSha); }, false},
      {"attention scanner", [](UploadStatus& s) { s = St("attention", "scanner"); }, true},
      {"attention storage", [](UploadStatus& s) { s = St("attention", "storage"); }, true},
      {"attention collision", [](UploadStatus& s) { s = St("attention", "collision"); }, true},
      {"attention operation", [](UploadStatus& s) { s = St("attention", "operation"); }, true},
      {"attention confirmation", [](UploadStatus& s) { s = St("attention", "confirmation"); }, true},
      {"attention without reason", [](UploadStatus& s) { s = St("attention"); }, false},
      {"unknown state", [](UploadStatus& s) { s = St("done"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a change made by one row cannot reach the next.
    UploadStatus s = Accept();
    c.change(s);
    EXPECT_EQ(s.Valid(), c.want);
  }
}

class AcceptedTest : public ::testing::Test {
 protected:
  // The store's root is a directory below the temporary one and is not created here. That lets a
  // test tell whether a refused write left anything behind.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-accepted-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    store_.Root = root_ + "/state";
    // Reads now_ at each call instead of copying it, so assigning now_ in a test moves the store's
    // time at once.
    store_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Spells out the path by hand, so a change of the store's directory layout or file suffix makes
  // these tests fail.
  std::string Outcome(const std::string& upload) const {
    return store_.Root + "/upload-accepted/" + kChannel + "/" + upload + ".outcome.json";
  }

  std::string root_;
  // The 500 nanoseconds show that fractions of a second survive writing: they appear as .0000005
  // in the expected text of the outcome test.
  base::Time now_ = base::Time::FromUnix(1'800'000'000, 500);
  Store store_;
};

TEST_F(AcceptedTest, ReceiptsAreListedOldestFirstWithoutOutcomes) {
  Accepted later = Receipt(kChannel, kUpload, "inbox/b.txt", "b.txt");
  later.Size = 3;
  // 200 seconds after the epoch, far before the store's clock at 1,800,000,000, so this receipt
  // must come first in the list.
  later.AcceptedAt = base::Time::FromUnix(200);
  Accepted first = Receipt(kChannel, kUpload2, "inbox/a.txt", "a.txt");
  ASSERT_FALSE(store_.RecordAccepted(later));
  ASSERT_FALSE(store_.RecordAccepted(first));  // at the store's clock: later
  // Lands in the same directory as the receipts, and its name also ends in .json. The count of 2
  // below shows that the listing leaves it out.
  ASSERT_FALSE(store_.RecordUploadOutcome(kChannel, kSha, Accept()));
  base::Result<std::vector<Accepted>> listed = store_.ListAccepted(kChannel);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].UploadID, kUpload);
  EXPECT_EQ((*listed)[0].Schema, kAcceptedSchema);
  EXPECT_EQ((*listed)[1].AcceptedAt, now_);
  // Masking with perms::all keeps the nine read, write and execute bits, so this demands exactly
  // 0600: no access for group or others.
  EXPECT_EQ(fs::status(store_.acceptedPath(kChannel, kUpload)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A channel that has no directory yet gives an empty list, not an error.
  EXPECT_TRUE(store_.ListAccepted("eeeeeeee-0000-4000-8000-000000000001")->empty());

  // A channel id of blanks counts as missing.
  EXPECT_EQ(store_.RecordAccepted(Receipt(" ", kUpload)).text(),
            "accepted record needs a channel and an upload id");
  // Both ids become parts of the file's path, so a separator in either would move the file: "a/b"
  // would name a file one directory further down. The backslash is refused as well as the slash.
  EXPECT_EQ(store_.RecordAccepted(Receipt(kChannel, "a/b")).text(),
            "accepted record identifiers must not contain separators");
  EXPECT_EQ(store_.RecordAccepted(Receipt("a\\b", kUpload)).text(),
            "accepted record identifiers must not contain separators");
}

TEST_F(AcceptedTest, OutcomesAreCheckedBeforeWriting) {
  // A valid status by the table above, yet not one that can be recorded as an outcome.
  UploadStatus pending = St("pending");
  EXPECT_EQ(store_.RecordUploadOutcome(kChannel, kSha, pending).text(), "invalid upload outcome");
  // One digit short, 63 instead of 64.
  EXPECT_EQ(store_.RecordUploadOutcome(kChannel, kSha.substr(1), Accept()).text(),
            "invalid upload outcome");
  EXPECT_EQ(store_.RecordUploadOutcome("CCCCCCCC-0000-4000-8000-000000000001", kSha, Accept())
                .text(),
            "invalid upload outcome");
  // The checks come before any directory is made: after three refused calls not even the root
  // exists.
  EXPECT_FALSE(fs::exists(store_.Root));
  // Written first so that the next call has something to replace. The reason "scanner" must be
  // gone from the text read back.
  ASSERT_FALSE(store_.RecordUploadOutcome(kChannel, kSha, St("attention", "scanner")));
  ASSERT_FALSE(store_.RecordUploadOutcome(kChannel, kSha, Accept()));  // replaces
  base::Result<std::string> text = base::ReadRecordFile(Outcome(kUpload), 1 << 20);
  ASSERT_TRUE(text);
  // Pins the text byte for byte: members in the order of json_members, two spaces of indent and a
  // final line feed. The reason is empty and the revision 0, so both are left out.
  EXPECT_EQ(*text,
            "{\n  \"schema\": \"torvex.upload-outcome/v1\",\n  \"channel_id\": \"" +
                std::string(kChannel) + "\",\n  \"token_sha256\": \"" + kSha +
                "\",\n  \"updated_at\": \"2027-01-15T08:00:00.0000005Z\",\n  \"upload_id\": \"" +
                kUpload + "\",\n  \"state\": \"accepted\",\n  \"repo_path\": \"inbox/a.txt\",\n"
                "  \"size\": 12,\n  \"sha256\": \"" + std::string(64, 'f') + "\"\n}\n");
}

TEST_F(AcceptedTest, PurgeRemovesOnlyOutcomesOlderThanSevenDays) {
  const base::Time written = now_;
  ASSERT_FALSE(store_.RecordUploadOutcome(kChannel, kSha, Accept(kUpload)));
  // One nanosecond apart, so that a single purge can fall between the two: when the first outcome
  // is 7 days and 1 ns old, the second is exactly 7 days old and must stay.
  now_ = written.add(std::chrono::nanoseconds(1));
  ASSERT_FALSE(store_.RecordUploadOutcome(kChannel, kSha, Accept(kUpload2)));
  // A receipt for the same upload as the first outcome. It has to outlive the purge, even a year
  // later.
  ASSERT_FALSE(store_.RecordAccepted(Receipt(kChannel, kUpload, "inbox/a.txt", "a.txt")));
  // An outcome without a time is never purged.
  const std::string unset = "dddddddd-0000-4000-8000-000000000003";
  // Written with atomicJSON directly, because the time has to stay unset.
  uploadOutcome timeless;
  timeless.Schema = std::string(kUploadOutcomeSchema);
  timeless.ChannelID = kChannel;
  timeless.TokenSHA256 = kSha;
  timeless.setStatus(Accept(unset));
  ASSERT_FALSE(store_.atomicJSON(Outcome(unset), 0600, timeless));
  // Left alone: a name that continues, an upper-case channel directory.
  const std::string odd = Outcome(kUpload) + ".bak";
  fs::copy_file(Outcome(kUpload), odd);
  const std::string upper = store_.Root + "/upload-accepted/CCCCCCCC-0000-4000-8000-000000000001";
  fs::create_directories(upper);
  fs::copy_file(Outcome(kUpload), upper + "/" + kUpload + ".outcome.json");

  const std::chrono::nanoseconds week = std::chrono::hours(7 * 24);
  now_ = written.add(week);  // the first is exactly 7 days old
  ASSERT_FALSE(store_.PurgeUploadOutcomes());
  EXPECT_TRUE(fs::exists(Outcome(kUpload)));
  now_ = written.add(week + std::chrono::nanoseconds(1));  // one nanosecond more
  ASSERT_FALSE(store_.PurgeUploadOutcomes());
  EXPECT_FALSE(fs::exists(Outcome(kUpload)));
  EXPECT_TRUE(fs::exists(Outcome(kUpload2)));
  // Old enough for the second outcome to go, so whatever remains now is kept for a reason other
  // than its age.
  now_ = written.add(std::chrono::hours(24 * 365));
  ASSERT_FALSE(store_.PurgeUploadOutcomes());
  EXPECT_FALSE(fs::exists(Outcome(kUpload2)));
  EXPECT_TRUE(fs::exists(Outcome(unset)));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(upper + "/" + kUpload + ".outcome.json"));
  EXPECT_TRUE(fs::exists(store_.acceptedPath(kChannel, kUpload)));
}

TEST_F(AcceptedTest, PurgeStaysInsideUploadAccepted) {
  // A directory of old outcomes elsewhere, reached by a link named as a
  // channel and by a link named as an outcome.
  Store elsewhere;
  elsewhere.Root = root_ + "/other";
  // A clock at 1,000 seconds after the epoch makes this outcome decades old by the clock of
  // store_. It would be purged if the purge reached it.
  elsewhere.Now = [] { return base::Time::FromUnix(1'000); };
  ASSERT_FALSE(elsewhere.RecordUploadOutcome(kChannel, kSha, Accept()));
  const std::string outside = elsewhere.Root + "/upload-accepted/" + kChannel;
  const std::string outside_file = outside + "/" + kUpload + ".outcome.json";
  fs::create_directories(store_.Root + "/upload-accepted");
  // Here the channel directory is the link, and the file behind it is a regular one.
  fs::create_directory_symlink(outside, store_.Root + "/upload-accepted/" + kChannel);
  ASSERT_FALSE(store_.PurgeUploadOutcomes());
  EXPECT_TRUE(fs::exists(outside_file));

  fs::remove(store_.Root + "/upload-accepted/" + kChannel);
  // Now the channel directory is real and just the outcome's name is a link.
  fs::create_directories(store_.Root + "/upload-accepted/" + kChannel);
  fs::create_symlink(outside_file, Outcome(kUpload));
  ASSERT_FALSE(store_.PurgeUploadOutcomes());
  EXPECT_TRUE(fs::exists(outside_file));
  // The link itself stays too; the purge does not unlink it in place of its target.
  EXPECT_TRUE(fs::is_symlink(Outcome(kUpload)));

  // upload-accepted itself a link: nothing to do.
  fs::remove_all(store_.Root + "/upload-accepted");
  fs::create_directory_symlink(elsewhere.Root + "/upload-accepted",
                               store_.Root + "/upload-accepted");
  ASSERT_FALSE(store_.PurgeUploadOutcomes());
  EXPECT_TRUE(fs::exists(outside_file));
  // And a store without the directory.
  Store empty;
  // Not even the root exists, and the purge still succeeds.
  empty.Root = root_ + "/none";
  EXPECT_FALSE(empty.PurgeUploadOutcomes());
}

TEST_F(AcceptedTest, UnsafeReceiptFilesAreNotListed) {
  ASSERT_FALSE(store_.RecordAccepted(Receipt(kChannel, kUpload, "inbox/a.txt", "a.txt")));
  const std::string dir = store_.Root + "/upload-accepted/" + kChannel;
  // The name ends in .json, so the name alone does not rule it out. Opening a FIFO for reading
  // without O_NONBLOCK waits for a writer, so a careless listing would hang here.
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  // Points at the real receipt, so following it would list the same upload twice and give 2.
  fs::create_symlink(store_.acceptedPath(kChannel, kUpload), dir + "/link.json");
  base::Result<std::vector<Accepted>> listed = store_.ListAccepted(kChannel);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace torvex::publicshares::channel
