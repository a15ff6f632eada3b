/*
 * Tests the controller's side of the gate on real files in a temporary root: the phase record, the
 * retirement of completed markers, the observation stamp and the monitor lock. LeaveMarker plays a
 * writer that stopped inside the gate, and Exclusive runs WithExclusive and notes in ran_ whether
 * the operation was reached. Markers and Stamp are taken before and after, so that a refusal can
 * be shown to have changed nothing. Two tests change file owners and are skipped unless run as
 * root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/users.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/monitor_lock.hpp"
#include "internal/storagewatch/writer_marker.hpp"
#include "internal/storagewatch/writer_retirement.hpp"

namespace torvex::storagewatch {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteRaw(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  // Sets the mode explicitly because the umask shapes that of a new file. A failing ASSERT leaves
  // just this helper, and the test goes on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("gate-controller-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A new Gate for each call is enough: it holds nothing but the root, so what one call leaves for
  // the next is on disk.
  Gate gate() const { return Gate{root_}; }
  std::string writers() const { return root_ + "/capacity-active-writers"; }
  std::string epoch_path() const { return root_ + "/state-observation/.observation-epoch"; }
  std::string retirement_path() const {
    return root_ + "/state-observation/.writer-retirement.json";
  }

  // A marker as a writer leaves it when it stopped inside the gate: with
  // the hyphens, or acknowledged but not removed.
  std::string LeaveMarker(bool acknowledged) {
    // Calls beginWriter directly, without WithWriter, so nothing finishes the receipt and the
    // marker file stays.
    base::Result<writerReceipt> receipt = gate().beginWriter();
    EXPECT_TRUE(receipt) << receipt.error().text();
    if (!receipt) return "";
    if (acknowledged) {
      EXPECT_FALSE(receipt->acknowledge());
    }
    return receipt->path;
  }

  std::vector<std::string> Markers() const {
    std::vector<std::string> out;
    if (!fs::exists(writers())) return out;
    for (const auto& e : fs::directory_iterator(writers())) out.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting lets two listings be compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // WithExclusive with an operation that records whether it ran.
  base::Error Exclusive() {
    // Reset so that an earlier run in the same test does not count.
    ran_ = false;
    return gate().WithExclusive(base::Background(), [&] {
      ran_ = true;
      return base::Error();
    });
  }

  std::string Stamp() const {
    base::Result<std::string> stamp = gate().ObservationStamp();
    EXPECT_TRUE(stamp) << stamp.error().text();
    return stamp ? *stamp : "";
  }

  std::string root_;
  bool ran_ = false;
};

TEST_F(ControllerTest, SetWritesTheRecordThePhaseReaderAccepts) {
  // Reading back through Phase checks content and file mode together, since Phase refuses a record
  // that group or others may access.
  for (const char* phase : {"draining", "held", "open"}) {
    ASSERT_FALSE(gate().set(phase));
    auto [read, err] = gate().Phase();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(read, phase);
  }
  ASSERT_FALSE(gate().AcknowledgeHeld());
  EXPECT_EQ(gate().Phase().first, "held");
  ASSERT_FALSE(gate().Resume());
  EXPECT_EQ(gate().Phase().first, "open");

  // The time of the change varies, so the text is compared up to the opening quote of changed_at
  // and then by its last character.
  const std::string text = ReadText(root_ + "/capacity-write-policy.json");
  EXPECT_EQ(
      text.rfind(R"({"schema":"torvex.capacity-write-policy/v1","phase":"open","changed_at":")", 0),
      0u)
      << text;
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/capacity-write-policy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".capacity-policy-", 0), std::string::npos);
  }

  EXPECT_EQ(Gate{"relative"}.set("held").text(), "write gate root must be absolute");
  EXPECT_FALSE(fs::exists("relative"));
}

// Without a marker directory there is nothing to check or retire, so the operation runs and no
// retirement record appears.
TEST_F(ControllerTest, NoMarkerDirectoryRunsAtOnceAndStampsLegacy) {
  EXPECT_EQ(Stamp(), "legacy");
  ASSERT_FALSE(Exclusive());
  EXPECT_TRUE(ran_);
  EXPECT_FALSE(fs::exists(retirement_path()));
  EXPECT_EQ(Gate{"rel"}.ObservationStamp().error().text(), "observation root must be absolute");
  EXPECT_EQ(gate().WithExclusive(base::Background(), nullptr).text(),
            "write gate requires an operation");
}

TEST_F(ControllerTest, EmptyMarkerDirectoryRunsWithoutRetirement) {
  ASSERT_EQ(::mkdir(writers().c_str(), 0700), 0);
  // With neither marker nor epoch the stamp is the digest of empty text; once an epoch exists it
  // is the digest of that epoch's text.
  EXPECT_EQ(Stamp(), base::Sha256Hex(""));
  ASSERT_EQ(::mkdir((root_ + "/state-observation").c_str(), 0700), 0);
  ASSERT_FALSE(gate().advanceObservationEpoch());
  const std::string epoch = ReadText(epoch_path());
  EXPECT_EQ(Stamp(), base::Sha256Hex(epoch));
  ASSERT_FALSE(Exclusive());
  EXPECT_TRUE(ran_);
  // Nothing was retired, so the epoch must not move; a new one would change the stamp without a
  // writer having run.
  EXPECT_EQ(ReadText(epoch_path()), epoch);
  EXPECT_FALSE(fs::exists(retirement_path()));
}

TEST_F(ControllerTest, CompletedMarkersAreRetiredWithARecord) {
  const std::string a = LeaveMarker(true);
  const std::string b = LeaveMarker(true);
  std::vector<std::string> names = {fs::path(a).filename(), fs::path(b).filename()};
  // The record lists markers by name, which need not be the order in which they were made.
  std::sort(names.begin(), names.end());
  // Taken now because the successful run below removes both files.
  const std::string digest_a = base::Sha256Hex(ReadText(a));
  const std::string digest_b = base::Sha256Hex(ReadText(b));
  const std::string stamp = Stamp();
  const std::string epoch_before = fs::exists(epoch_path()) ? ReadText(epoch_path()) : "";

  ASSERT_FALSE(Exclusive());
  EXPECT_TRUE(ran_);
  EXPECT_TRUE(Markers().empty());
  const std::string epoch = ReadText(epoch_path());
  EXPECT_NE(epoch, epoch_before);
  EXPECT_NE(Stamp(), stamp);

  const std::string record = ReadText(retirement_path());
  // The names were sorted but the digests were not, so each digest is matched to its name again.
  const std::string digest_of_first = names[0] == fs::path(a).filename() ? digest_a : digest_b;
  const std::string digest_of_second = names[0] == fs::path(a).filename() ? digest_b : digest_a;
  // The record's own time is unknown, so the text is checked from both ends around it. The tail
  // holds the epoch read after the run, which ties the record to the new epoch and not the earlier
  // one.
  const std::string tail = "\",\"epoch\":\"" + epoch + "\",\"retiring\":[{\"name\":\"" + names[0] +
                           "\",\"sha256\":\"" + digest_of_first + "\"},{\"name\":\"" + names[1] +
                           "\",\"sha256\":\"" + digest_of_second + "\"}]}";
  EXPECT_EQ(record.rfind(R"({"schema":"torvex.writer-retirement/v1","at":")", 0), 0u) << record;
  // Keeps the subtraction in the next line from wrapping when the record is too short.
  ASSERT_GE(record.size(), tail.size());
  EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
}

// One unacknowledged marker among completed ones blocks the whole retirement: the operation does
// not run, all three markers stay, and the stamp shows that the epoch did not move.
TEST_F(ControllerTest, UnfinishedMarkerStopsEverything) {
  LeaveMarker(true);
  const std::string dashed = LeaveMarker(false);
  LeaveMarker(true);
  const std::vector<std::string> before = Markers();
  const std::string stamp = Stamp();

  base::Error err = Exclusive();
  EXPECT_FALSE(ran_);
  ASSERT_TRUE(err.is(ErrUnfinishedWriter)) << err.text();
  // The first failing marker in directory order is named; only the dashed
  // one fails here.
  EXPECT_EQ(err.text(), ErrUnfinishedWriter.text() + ": unconfirmed or invalid marker " +
                            fs::path(dashed).filename().string() +
                            " (3 entries): " + ErrUnfinishedWriter.text());
  EXPECT_EQ(Markers(), before);
  EXPECT_EQ(Stamp(), stamp);
  EXPECT_FALSE(fs::exists(retirement_path()));
}

// Markers that are not what a completed writer leaves are never retired.
TEST_F(ControllerTest, ForeignOrDamagedMarkersAreUnfinished) {
  struct Case {
    const char* what;
    std::function<void(const std::string& marker)> damage;
  };
  // Writes the edited text back with mode 0600, so the content is what differs from a completed
  // marker.
  auto rewrite = [](const std::string& marker, const std::function<void(std::string&)>& edit) {
    std::string text = ReadText(marker);
    edit(text);
    WriteRaw(marker, text);
  };
  // Each case starts from a marker that would be retired, so the refusal comes from the damage. A
  // completed marker has 156 bytes, and the size cases lie one below and one above. The hard link
  // adds a second name in the same directory and so raises the file's link count to two.
  const Case cases[] = {
      {"upper-case id",
       [&](const std::string& m) {
         // Offsets 26 to 89 are the 64 characters of the id; upper-casing leaves the length as it
         // was.
         rewrite(m, [](std::string& t) {
           for (std::size_t i = 26; i < 90; ++i) t[i] = static_cast<char>(std::toupper(t[i]));
         });
       }},
      {"155 bytes",
       [&](const std::string& m) { rewrite(m, [](std::string& t) { t.pop_back(); }); }},
      {"157 bytes", [&](const std::string& m) { rewrite(m, [](std::string& t) { t += "\n"; }); }},
      {"wrong acknowledgement",
       [&](const std::string& m) { rewrite(m, [](std::string& t) { t[100] ^= 1; }); }},
      {"second hard link",
       [](const std::string& m) { ASSERT_EQ(::link(m.c_str(), (m + ".x").c_str()), 0); }},
      {"group readable", [](const std::string& m) { ASSERT_EQ(::chmod(m.c_str(), 0640), 0); }},
      {"not named writer-",
       [](const std::string& m) {
         // The content stays that of a completed marker; only the name no longer fits.
         const std::string other = fs::path(m).parent_path() / "other-marker";
         ASSERT_EQ(::rename(m.c_str(), other.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the damage of the previous case; LeaveMarker brings the directory back through
    // beginWriter.
    fs::remove_all(writers());
    c.damage(LeaveMarker(true));
    const std::vector<std::string> before = Markers();
    base::Error err = Exclusive();
    EXPECT_TRUE(err.is(ErrUnfinishedWriter)) << err.text();
    EXPECT_FALSE(ran_);
    // A refused marker is left as found, under the same name, for an administrator to look at.
    EXPECT_EQ(Markers(), before);
  }
}

TEST_F(ControllerTest, MarkerOwnedByAnotherUserIsUnfinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a marker another owner";
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody);
  const std::string marker = LeaveMarker(true);
  // A group of -1 tells chown to leave the group alone, so just the user differs.
  ASSERT_EQ(::chown(marker.c_str(), nobody->uid, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(Exclusive().is(ErrUnfinishedWriter));
  EXPECT_EQ(Markers().size(), 1u);
}

TEST_F(ControllerTest, MarkerInventoryIsBounded) {
  ASSERT_EQ(::mkdir(writers().c_str(), 0700), 0);
  // Makes 4097 markers, one above the limit. They are empty and so not completed ones either, but
  // the error speaks of the inventory, so the number is judged before the contents.
  for (int i = 0; i < 4097; ++i) {
    WriteRaw(writers() + "/writer-" + std::to_string(i), "");
  }
  base::Error err = Exclusive();
  EXPECT_FALSE(ran_);
  EXPECT_TRUE(err.is(ErrUnfinishedWriter));
  EXPECT_EQ(err.text(), ErrUnfinishedWriter.text() + ": marker inventory exceeds 4096");
  // The stamp goes over the same markers and keeps the same limit.
  EXPECT_TRUE(gate().ObservationStamp().error().is(ErrUnfinishedWriter));
}

TEST_F(ControllerTest, UntrustedDirectoriesAndEpochsAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool exclusive_refused;  // WithExclusive refuses even without markers
  };
  const std::string elsewhere = root_ + "/elsewhere";
  const Case cases[] = {
      {"writers directory 0750", [&] { ASSERT_EQ(::mkdir(writers().c_str(), 0750), 0); }, true},
      {"writers directory a link",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), writers().c_str()), 0);
       },
       true},
      {"observation directory 0755",
       [&] {
         ASSERT_EQ(::mkdir(writers().c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root_ + "/state-observation").c_str(), 0755), 0);
       },
       false},
      {"epoch of 63", [&] { WriteRaw(epoch_path(), std::string(63, 'a')); }, false},
      {"epoch with a line feed", [&] { WriteRaw(epoch_path(), std::string(64, 'a') + "\n"); },
       false},
      {"epoch not hex", [&] { WriteRaw(epoch_path(), std::string(64, 'g')); }, false},
      {"epoch group readable", [&] { WriteRaw(epoch_path(), std::string(64, 'A'), 0640); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three places are cleared, as a case may have left a link, a wrong mode or a bad epoch in
    // them.
    fs::remove_all(writers());
    fs::remove_all(root_ + "/state-observation");
    fs::remove_all(elsewhere);
    // The epoch cases need both directories before they can write their file; the others create
    // what they need in setup. The choice rests on the label, so a new epoch case must have a
    // label that begins with "epoch".
    if (std::string(c.what).rfind("epoch", 0) == 0) {
      ASSERT_EQ(::mkdir(writers().c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((root_ + "/state-observation").c_str(), 0700), 0);
    }
    c.setup();
    EXPECT_TRUE(gate().ObservationStamp().error().is(ErrUnfinishedWriter));
    base::Error err = Exclusive();
    // Flaws in the observation directory or the epoch do not stop a run that has no marker to
    // retire, whereas a bad marker directory does.
    EXPECT_EQ(err.is(ErrUnfinishedWriter), c.exclusive_refused) << err.text();
    if (!c.exclusive_refused) {
      // With a completed marker to retire, the check before retirement
      // fails and nothing is removed.
      const std::string marker = root_ + "/capacity-active-writers/writer-x";
      // Builds the marker by hand, so that nothing but this one file is written and the flaw under
      // test stays as setup left it.
      base::Result<std::string> record = newWriterRecord();
      ASSERT_TRUE(record);
      std::string text = *record;
      // The acknowledgement is computed from the marker's name and the record before the
      // replacement, then put over the 64 characters at that offset. The name given must be the
      // file's own name.
      text.replace(kWriterMarkerFixedSize, 64, writerACK("writer-x", text));
      WriteRaw(marker, text);
      err = Exclusive();
      EXPECT_TRUE(err.is(ErrUnfinishedWriter)) << err.text();
      EXPECT_FALSE(ran_);
      EXPECT_TRUE(fs::exists(marker));
    }
  }
  // An upper-case epoch of 64 digits is sound.
  fs::remove_all(writers());
  fs::remove_all(root_ + "/state-observation");
  ASSERT_EQ(::mkdir(writers().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/state-observation").c_str(), 0700), 0);
  WriteRaw(epoch_path(), std::string(64, 'A'));
  // The digest is over the text as written: upper-case digits are accepted for an epoch and not
  // folded to lower case.
  EXPECT_EQ(Stamp(), base::Sha256Hex(std::string(64, 'A')));
}

TEST_F(ControllerTest, StampFollowsWriters) {
  const std::string legacy = Stamp();
  ASSERT_FALSE(gate().WithWriter(base::Background(), [] { return base::Error(); }));
  const std::string after_one = Stamp();
  EXPECT_NE(after_one, legacy);
  // Reading the stamp must not itself change it, or two readings could never show that no writer
  // ran.
  EXPECT_EQ(Stamp(), after_one);
  // A writer that ran completely changes the stamp though the marker set is
  // the same (empty) again.
  std::string during;
  ASSERT_FALSE(gate().WithWriter(base::Background(), [&] {
    // Taken inside the operation, while this writer's marker is present, so it differs from the
    // stamps before and after.
    during = Stamp();
    return base::Error();
  }));
  EXPECT_NE(during, after_one);
  EXPECT_NE(Stamp(), after_one);
  EXPECT_NE(Stamp(), during);
}

TEST_F(ControllerTest, LockIsOneShotAndPrivate) {
  const std::string path = root_ + "/capacity.lock";
  base::Result<base::Fd> first = Lock(path);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first descriptor is still open, so this attempt must fail at once instead of waiting. Both
  // are in one process, so the lock has to belong to the open file; a lock owned by the process
  // would not conflict with itself.
  base::Result<base::Fd> second = Lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(base::ErrnoOf(second.error()), EWOULDBLOCK);
  ASSERT_FALSE(first->close());
  // Closing the descriptor is enough to release the lock; the file stays and can be locked again.
  EXPECT_TRUE(Lock(path));

  const std::string shared = root_ + "/shared.lock";
  WriteRaw(shared, "", 0640);
  EXPECT_EQ(Lock(shared).error().text(), "unsafe capacity monitor lock");
  const std::string link = root_ + "/link.lock";
  // The link points to a lock file that was just accepted, so ELOOP comes from the link and not
  // from its target.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(base::ErrnoOf(Lock(link).error()), ELOOP);
  EXPECT_FALSE(Lock(root_ + "/missing/capacity.lock"));
  // A missing parent directory is an error and is not created on the way.
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

// As root the phase file keeps the owner of the file it replaces, else
// takes the activation root's.
TEST_F(ControllerTest, RunAsRootSetKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody);
  const std::string policy = root_ + "/capacity-write-policy.json";
  // No policy file exists yet, so the new one has to take user and group from the root directory.
  ASSERT_EQ(::chown(root_.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_FALSE(gate().set("draining"));
  struct stat st {};
  ASSERT_EQ(::stat(policy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->uid);
  EXPECT_EQ(st.st_gid, nobody->gid);

  // Now directory and file disagree: the directory belongs to user 0 and the file to nobody. The
  // user id after set tells which was followed; the group is 0 in both and cannot.
  ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(policy.c_str(), nobody->uid, 0), 0);
  ASSERT_FALSE(gate().set("held"));
  ASSERT_EQ(::stat(policy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->uid);
  EXPECT_EQ(st.st_gid, 0u);
  // Phase still accepts the record although its owner is not the user running the test.
  EXPECT_EQ(gate().Phase().first, "held");
}

}  // namespace
}  // namespace torvex::storagewatch
