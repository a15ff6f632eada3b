/*
 * Tests the write gate end to end on real files in a temporary root. A writer passes the policy
 * and installation stop checks, takes the shared lock, leaves a marker while its operation runs,
 * then has the marker removed and the observation epoch changed. The cases break one stage at a
 * time and check the error, whether the operation ran and which files remain. Contention is tested
 * with lock holders and with a second process that runs this same test binary.
 */
#include "internal/storagewatch/gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/users.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "internal/storagewatch/writer_marker.hpp"
#include "pkg/repoworker/lock_testing.hpp"

namespace torvex::storagewatch {
namespace {

using repoworker::testing::LockHolder;
using testing::PolicyText;
using testing::ValidInstallationStop;
using testing::WriteInstallationStop;
using testing::WritePolicyText;

// A missing file leaves the stream failed and gives an empty string, so callers that need real
// content also check the size or compare it with a known value.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own root directory, and the gates it builds share nothing but the files
// there. State such as a policy or a leftover marker therefore carries over between calls within
// one test, but not between tests.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("gate-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Gate gate() const { return Gate{root_}; }

  // Returns full paths in whatever order the directory yields them. A directory that does not
  // exist yet counts as no markers, so tests can call this before any writer has got in.
  std::vector<std::string> Markers() const {
    std::vector<std::string> out;
    const std::string dir = root_ + "/capacity-active-writers";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      out.push_back(entry.path().string());
    }
    return out;
  }

  std::string Epoch() const { return ReadText(root_ + "/state-observation/.observation-epoch"); }

  // Runs a writer whose operation records that it ran.
  base::Error Write(const base::Context& ctx = base::Background()) {
    // Reset on each call, so that after a refusal a false value speaks for this call and not for
    // an earlier one.
    ran_ = false;
    return gate().WithWriter(ctx, [&] {
      ran_ = true;
      return base::Error();
    });
  }

  std::string root_;
  bool ran_ = false;
};

TEST_F(GateTest, NoPolicyIsOpenAndAdmitsWriters) {
  auto [phase, err] = gate().Phase();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(phase, "open");
  ASSERT_FALSE(Write());
  EXPECT_TRUE(ran_);
}

TEST_F(GateTest, ValidPhases) {
  for (const char* want : {"open", "draining", "held"}) {
    // The trailing newline, space and tab check that white space after the JSON value is accepted,
    // in contrast to the trailing garbage case below.
    ASSERT_FALSE(WritePolicyText(root_, PolicyText(want) + "\n \t"));
    auto [phase, err] = gate().Phase();
    EXPECT_FALSE(err) << want << ": " << err.text();
    EXPECT_EQ(phase, want);
  }
}

// Each case places one bad policy, then expects the phase to read as draining with an error, and a
// writer to be refused with that same error text. Most cases start from a valid open policy and
// spoil one thing, so the refusal can be put down to that change.
TEST_F(GateTest, UntrustedPolicyCountsAsDrainingAndRefusesWriters) {
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string error;  // exact text, or a part of it after "~"
  };
  const std::string policy = root_ + "/capacity-write-policy.json";
  const Case cases[] = {
      {"group readable", [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("open"), 0640)); },
       "unsafe capacity write policy"},
      {"too large",
       [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("open") + std::string(4096, ' '))); },
       "unsafe capacity write policy"},
      {"symbolic link",
       [&] {
         ASSERT_FALSE(WritePolicyText(root_, PolicyText("open")));
         // The link leads to a valid private policy in the same root, so it is the link itself
         // that is refused and not the content behind it.
         std::filesystem::rename(policy, root_ + "/real.json");
         std::filesystem::create_symlink("real.json", policy);
       },
       "unsafe capacity write policy"},
      {"directory", [&] { std::filesystem::create_directory(policy); },
       "unsafe capacity write policy"},
      {"second value",
       [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("open") + PolicyText("open"))); },
       "invalid capacity write policy"},
      {"trailing garbage", [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("open") + "x")); },
       "invalid capacity write policy"},
      {"zero time",
       [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("open", "0001-01-01T00:00:00Z"))); },
       "invalid capacity write policy"},
      {"capital phase", [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("Open"))); },
       "invalid capacity write policy"},
      {"unknown phase", [&] { ASSERT_FALSE(WritePolicyText(root_, PolicyText("closed"))); },
       "invalid capacity write policy"},
      {"other schema",
       [&] {
         ASSERT_FALSE(
             WritePolicyText(root_,
                             "{\"schema\":\"torvex.capacity-write-policy/v2\",\"phase\":\"open\","
                             "\"changed_at\":\"2026-01-01T00:00:00Z\"}"));
       },
       "invalid capacity write policy"},
      {"unknown member",
       [&] {
         std::string text = PolicyText("open");
         // Position 1 is just after the opening brace, so the text stays well-formed JSON and only
         // the extra member is at fault.
         text.insert(1, "\"by\":\"watch\",");
         ASSERT_FALSE(WritePolicyText(root_, text));
       },
       "~unknown field \"by\""},
      {"empty", [&] { ASSERT_FALSE(WritePolicyText(root_, "")); }, "~unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // A plain remove would do for files and links, but remove_all also copes with a directory, and
    // with the first round, when nothing is there. For the symbolic link it removes the link and
    // leaves its target.
    std::filesystem::remove_all(policy);
    c.place();
    auto [phase, err] = gate().Phase();
    EXPECT_EQ(phase, "draining") << c.name;
    if (c.error.front() == '~') {
      // The leading tilde is dropped and the rest is looked for anywhere in the message, since the
      // parser's error may carry more text around it.
      EXPECT_NE(err.text().find(c.error.substr(1)), std::string::npos)
          << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error) << c.name;
    }
    base::Error refused = Write();
    EXPECT_EQ(refused.text(), err.text()) << c.name;
    EXPECT_FALSE(ran_) << c.name;
  }
  // Checked once after the loop: markers would pile up across the cases, so an empty list shows
  // that no refused writer left one.
  EXPECT_TRUE(Markers().empty());
}

TEST_F(GateTest, RelativeRoot) {
  auto [phase, err] = Gate{"relative"}.Phase();
  EXPECT_EQ(phase, "draining");
  EXPECT_EQ(err.text(), "write gate root must be absolute");
  bool ran = false;
  // The lock function is called directly here, because it checks the root itself, before it opens
  // a file or runs the operation.
  base::Error lock_err =
      Gate{"relative"}.withNamedLock(base::Background(), kGateLockFile, true, [&] {
        ran = true;
        return base::Error();
      });
  EXPECT_EQ(lock_err.text(), "write gate root must be absolute");
  EXPECT_FALSE(ran);
}

TEST_F(GateTest, DrainingOrHeldRefusesWithErrWriteHeld) {
  for (const char* phase : {"draining", "held"}) {
    ASSERT_FALSE(WritePolicyText(root_, PolicyText(phase)));
    base::Error err = Write();
    // Compared with the error value as well as its text, so callers can tell a deliberate hold
    // from a policy that could not be read.
    EXPECT_TRUE(err == ErrWriteHeld) << phase << ": " << err.text();
    EXPECT_EQ(err.text(), "server writes are held for storage recovery");
    EXPECT_FALSE(ran_);
  }
}

TEST_F(GateTest, InstallationStopRefusesEvenWhileOpen) {
  // An explicit open policy rules out the phase as the cause, so the refusal must come from the
  // stop record.
  ASSERT_FALSE(WritePolicyText(root_, PolicyText("open")));
  ASSERT_FALSE(WriteInstallationStop(root_, ValidInstallationStop()));
  base::Error err = Write();
  EXPECT_TRUE(err == ErrInstallationStopped) << err.text();
  EXPECT_EQ(err.text(), "server admission stopped for a coordinated installation");
  EXPECT_FALSE(ran_);

  InstallationStop upper = ValidInstallationStop();
  // Only the letter case differs from an ordinary UUID. The stop is then reported as invalid, but
  // writers are still refused, so a malformed record does not open the gate.
  upper.operation_id = "3F9A1C2E-7B4D-4E8F-A1B2-C3D4E5F60718";
  ASSERT_FALSE(WriteInstallationStop(root_, upper));
  EXPECT_EQ(Write().text(), "installation stop requires a canonical operation UUID");
  EXPECT_FALSE(ran_);
}

TEST_F(GateTest, WriterLeavesAMarkerWhileRunningAndRemovesItAfter) {
  std::vector<std::string> inside;
  std::string marker;
  base::Error err = gate().WithWriter(base::Background(), [&] {
    inside = Markers();
    // The size is tested first because indexing an empty list here would be undefined; a missing
    // marker is reported by the assertion after the call instead.
    if (inside.size() == 1) marker = ReadText(inside[0]);
    return base::Error();
  });
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(inside.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // name has this prefix.
  EXPECT_EQ(std::filesystem::path(inside[0]).filename().string().rfind("writer-", 0), 0u);
  // The marker has a fixed size of 156 bytes. The first 26 are the schema line, and the
  // acknowledgement slot covers bytes 91 to 154, which leaves one byte after it. The slot holds 64
  // dashes as long as the writer is unfinished.
  ASSERT_EQ(marker.size(), 156u);
  EXPECT_EQ(marker.substr(0, 26), "torvex.capacity-writer/v2\n");
  EXPECT_EQ(marker.substr(91, 64), std::string(64, '-'));
  EXPECT_TRUE(Markers().empty());

  const std::string first = Epoch();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_FALSE(Write());
  // A second writer must change the epoch, even though its operation touched nothing.
  EXPECT_NE(Epoch(), first);
  // No temporary epoch survives.
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/state-observation")) {
    EXPECT_EQ(entry.path().filename(), ".observation-epoch");
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/.capacity-writers.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* dir : {"/capacity-active-writers", "/state-observation"}) {
    ASSERT_EQ(::stat((root_ + dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// The operation's error is returned as it is, yet the closing steps still run: the marker goes
// away and the epoch changes, just as after a success.
TEST_F(GateTest, FailingOperationStillFinishesTheWriter) {
  ASSERT_FALSE(Write());
  const std::string before = Epoch();
  const base::Error failure = base::Error::New("operation failed");
  base::Error err = gate().WithWriter(base::Background(), [&] { return failure; });
  EXPECT_TRUE(err == failure) << err.text();
  EXPECT_TRUE(Markers().empty());
  EXPECT_NE(Epoch(), before);
}

TEST_F(GateTest, MissingOperationIsRefused) {
  EXPECT_EQ(gate().WithWriter(base::Background(), nullptr).text(),
            "write gate requires an operation");
}

// Each case alters the writer's own marker from inside the operation, which then returns success,
// so the error can only come from the completion step. The marker must stay behind with its slot
// still dashed.
TEST_F(GateTest, TamperedMarkerIsNotAcknowledged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& marker)> tamper;
  };
  const Case cases[] = {
      {"bytes changed",
       [](const std::string& marker) {
         std::fstream f(marker, std::ios::in | std::ios::out | std::ios::binary);
         // Offset 30 lies after the 26-byte schema line and before the slot at 91, so the size and
         // both of those parts stay intact.
         f.seekp(30);
         f.put('X');
       }},
      {"second link",
       [this](const std::string& marker) {
         ASSERT_EQ(::link(marker.c_str(), (root_ + "/copy").c_str()), 0);
       }},
      {"group readable",
       [](const std::string& marker) { ASSERT_EQ(::chmod(marker.c_str(), 0640), 0); }},
      {"truncated",
       [](const std::string& marker) { ASSERT_EQ(::truncate(marker.c_str(), 155), 0); }},
  };
  for (const Case& c : cases) {
    // The previous case leaves its marker behind on purpose, and Markers().at(0) could then pick
    // the wrong one. The extra link must go too, or a later link to that name would fail.
    std::filesystem::remove_all(root_ + "/capacity-active-writers");
    std::filesystem::remove(root_ + "/copy");
    std::string marker;
    base::Error err = gate().WithWriter(base::Background(), [&] {
      marker = Markers().at(0);
      c.tamper(marker);
      return base::Error();
    });
    EXPECT_TRUE(err.is(ErrUnfinishedWriter)) << c.name << ": " << err.text();
    const std::string name = std::filesystem::path(marker).filename().string();
    // The message wraps the sentinel with the marker's name, which is why the check above uses
    // is() and not equality.
    EXPECT_EQ(err.text(), "writer completion " + name + ": " + ErrUnfinishedWriter.text())
        << c.name;
    // Kept for inspection, unacknowledged.
    ASSERT_EQ(Markers().size(), 1u) << c.name;
    const std::string left = ReadText(marker);
    // The slot ends before byte 155, so the truncated marker still holds all of it. The guard
    // keeps substr from throwing on a shorter file.
    if (left.size() >= 155) {
      EXPECT_EQ(left.substr(91, 64), std::string(64, '-')) << c.name;
    }
  }
}

// Completion has two steps, acknowledging the marker and then changing the epoch. This test makes
// the second one fail and expects the marker to stay, already acknowledged, with an error that
// names it.
TEST_F(GateTest, EpochFailureKeepsTheAcknowledgedMarker) {
  std::string marker;
  base::Error err = gate().WithWriter(base::Background(), [&] {
    marker = Markers().at(0);
    std::filesystem::remove_all(root_ + "/state-observation");
    // A regular file in the directory's place makes the epoch write fail even for root, whom
    // permission bits would not stop.
    std::ofstream(root_ + "/state-observation") << "not a directory";
    return base::Error();
  });
  const std::string name = std::filesystem::path(marker).filename().string();
  EXPECT_EQ(err.text().rfind("writer completed; invalidation pending " + name + ": ", 0), 0u)
      << err.text();
  ASSERT_EQ(Markers().size(), 1u);
  const std::string left = ReadText(marker);
  EXPECT_EQ(left.substr(91, 64), writerACK(name, left));
}

TEST_F(GateTest, OpenPrivateMarkerDirectoryIsRequired) {
  // The umask can clear bits from the mode given to mkdir, so the chmod that follows sets exactly
  // 0755.
  ASSERT_EQ(::mkdir((root_ + "/capacity-active-writers").c_str(), 0755), 0);
  ::chmod((root_ + "/capacity-active-writers").c_str(), 0755);
  base::Error err = Write();
  EXPECT_EQ(err.text(), "unsafe private policy directory");
  EXPECT_FALSE(ran_);
  EXPECT_TRUE(Markers().empty());
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/capacity-active-writers").c_str(), &st), 0);
  // The gate refuses the loose directory and leaves its mode alone; it does not tighten it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The lock was taken before the refusal.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/.capacity-writers.lock"));
}

TEST_F(GateTest, UnsafeLockFileIsRefused) {
  const std::string lock = root_ + "/.capacity-writers.lock";
  std::ofstream(lock) << "";
  // 0660 & 077 is 060, so the group bits alone get the lock refused.
  ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
  EXPECT_EQ(Write().text(), "unsafe capacity writer lock");
  EXPECT_FALSE(ran_);

  std::filesystem::remove(lock);
  std::ofstream(root_ + "/target") << "";
  std::filesystem::create_symlink("target", lock);
  base::Error err = Write();
  // Only the presence of an error is checked, not its wording, unlike the mode case above.
  EXPECT_TRUE(err) << "a symbolic link in place of the lock";
  EXPECT_FALSE(ran_);
}

TEST_F(GateTest, WriterWaitingBehindAnExclusiveHolderGivesUp) {
  const std::string lock = root_ + "/.capacity-writers.lock";
  std::ofstream(lock) << "";
  ::chmod(lock.c_str(), 0600);
  base::Result<LockHolder> holder = LockHolder::Start(lock, LockHolder::Kind::kExclusive);
  ASSERT_TRUE(holder) << holder.error().text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  base::Error err = Write(ctx);
  cancel();
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_FALSE(ran_);
  EXPECT_TRUE(Markers().empty());
  // The marker directory is made only once the lock is held, so a writer that gives up while
  // waiting leaves no trace of it.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/capacity-active-writers"));

  holder->release();
  // The same call succeeds after the release, which shows that the lock was the only obstacle.
  ASSERT_FALSE(Write());
  EXPECT_TRUE(ran_);
}

TEST_F(GateTest, SharedHoldersDoNotKeepWritersOut) {
  const std::string lock = root_ + "/.capacity-writers.lock";
  std::ofstream(lock) << "";
  ::chmod(lock.c_str(), 0600);
  base::Result<LockHolder> holder = LockHolder::Start(lock, LockHolder::Kind::kShared);
  ASSERT_TRUE(holder) << holder.error().text();
  // The long limit is only a backstop: if shared locks did exclude each other, the test would fail
  // with a deadline error and not hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Error err = Write(ctx);
  cancel();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(ran_);
}

TEST_F(GateTest, ExclusiveLockKeepsWritersOutUntilReleased) {
  bool inner_refused = false;
  base::Error err = gate().withNamedLock(base::Background(), kGateLockFile, true, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
    // An flock lock belongs to the open file description, not to the process. The nested writer
    // opens the lock file anew, so it conflicts with the exclusive lock held by this same thread
    // and waits until its 100 ms are over.
    inner_refused = Write(ctx).is(base::ErrDeadlineExceeded);
    cancel();
    return base::Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(inner_refused);
  EXPECT_FALSE(ran_);
  ASSERT_FALSE(Write());
}

// A second writer process: enters the gate, says so on descriptor 3, and
// finishes when its standard input closes.
constexpr const char* kHelperRoot = "TORVEX_GATE_HELPER_ROOT";

// Disabled: it runs only as the two-writer test's child, never in the suite.
TEST(GateHelperProcess, DISABLED_Writer) {
  const char* root = std::getenv(kHelperRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the two-writer test's child";
  base::Error err = Gate{root}.WithWriter(base::Background(), [] {
    if (base::Error e = base::WriteAll(3, "in\n")) return e;
    char byte;
    // Blocks until the parent closes the write end of the pipe and read returns 0. Until then this
    // process stays inside the gate with its marker in place.
    while (::read(0, &byte, 1) > 0) {
    }
    return base::Error();
  });
  ASSERT_FALSE(err) << err.text();
}

// Runs a child writer and, while it is still inside, a second writer in this process. Both must be
// admitted, and the one that finishes first must leave the other's marker alone.
TEST_F(GateTest, TwoWritersAtOnce) {
  base::Result<base::Pipe> release = base::MakePipe();
  base::Result<base::Pipe> entered = base::MakePipe();
  ASSERT_TRUE(release && entered);
  base::Command cmd;
  // The link points to the running test binary, so the child is this same program, narrowed by the
  // filter to the helper test.
  cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.args = {"--gtest_filter=GateHelperProcess.DISABLED_Writer",
              "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kHelperRoot) + "=" + root_};
  cmd.stdin_from = base::Input::FromFd(release->read.get());
  cmd.stdout_to = base::Output::Discard();
  cmd.extra_fds = {{3, entered->write.get()}};
  base::Result<base::Process> child = cmd.start(base::Background());
  ASSERT_TRUE(child) << child.error().text();
  (void)release->read.close();
  (void)entered->write.close();
  // Waits for the child's three bytes. The parent has closed its own copy of the write end, so a
  // child that dies early gives end of file here and not an endless wait.
  base::Result<std::string> said = base::ReadAll(entered->read.get(), 3);
  ASSERT_TRUE(said && *said == "in\n") << "the other writer did not enter";
  ASSERT_EQ(Markers().size(), 1u);
  const std::string other = Markers()[0];

  std::vector<std::string> inside;
  base::Error err = gate().WithWriter(base::Background(), [&] {
    inside = Markers();
    return base::Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(inside.size(), 2u);
  EXPECT_EQ(Markers(), std::vector<std::string>{other});
  // The dashes show that the finished writer did not acknowledge the marker of the one still
  // running.
  EXPECT_EQ(ReadText(other).substr(91, 64), std::string(64, '-'));

  (void)release->write.close();
  // Closing the release pipe ended the child's read loop; its exit code now tells whether its own
  // completion succeeded.
  base::Result<base::ProcessState> state = child->wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->exit_code, 0);
  EXPECT_TRUE(Markers().empty());
}

TEST_F(GateTest, RunAsRootFilesTakeTheOwnerOfTheirDirectory) {
  // Giving a directory to another user needs privilege, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  ASSERT_EQ(::chown(root_.c_str(), nobody->uid, nobody->gid), 0);

  auto owned_by_nobody = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return st.st_uid == nobody->uid && st.st_gid == nobody->gid;
  };
  bool marker_owned = false;
  bool dirs_owned = false;
  base::Error err = gate().WithWriter(base::Background(), [&] {
    // Checked inside the operation, because the marker is removed before WithWriter returns.
    marker_owned = owned_by_nobody(Markers().at(0));
    dirs_owned = owned_by_nobody(root_ + "/capacity-active-writers") &&
                 owned_by_nobody(root_ + "/state-observation");
    return base::Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(marker_owned);
  EXPECT_TRUE(dirs_owned);
  EXPECT_TRUE(owned_by_nobody(root_ + "/.capacity-writers.lock"));
  EXPECT_TRUE(owned_by_nobody(root_ + "/state-observation/.observation-epoch"));
}

}  // namespace
}  // namespace torvex::storagewatch
