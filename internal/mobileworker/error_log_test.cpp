/*
 * Checks the diagnostic error log from the shape of a single line up to several processes writing
 * at once. The first two tests call the formatting functions on plain strings; the others work on
 * real files in a fresh temporary directory, either through `Ledger::LogError`, which reports
 * nothing back, or through `appendDiagnosticLog` and `trimDiagnosticLog`, whose errors can be
 * compared. Tests of size prepare a log just under, at or over `kErrorLogMaxBytes` and then append
 * a few bytes, so that one short line decides whether the generations move. Lock contention is
 * produced with child processes.
 */
#include "internal/mobileworker/error_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "internal/mobileworker/ledger.hpp"

namespace torvex::mobileworker {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root with the log directory as a child of it, so link targets can lie
// outside the log directory and still be removed with the root. `SetUp` leaves `dir_` uncreated: a
// test either calls `MakeDir` first or relies on `LogError` to create it.
class ErrorLog : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("mobile-log-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    dir_ = root_ + "/ledger";
  }
  // `remove_all` deletes a symbolic link itself and does not follow it.
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A file that cannot be opened fails the test and reads as empty. The 64 MiB limit only has to
  // exceed the largest log written here.
  static std::string Read(const std::string& path) {
    base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
    EXPECT_TRUE(fd) << path;
    if (!fd) return {};
    base::Result<std::string> text = base::ReadAll(fd->get(), 64 << 20);
    return text ? *text : std::string();
  }

  // Replaces the whole file. A failed ASSERT leaves only this helper, not the calling test, which
  // then runs on with the failure recorded.
  void Write(const std::string& path, std::string_view bytes) const {
    base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd) << path;
    ASSERT_TRUE(base::WriteAll(fd->get(), bytes).ok());
  }

  void MakeDir() const { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }

  std::string root_;
  std::string dir_;
};

// 4 MiB of numbered lines ("line 000001 ...\n"), `extra` bytes more or less.
std::string Lines(std::size_t total) {
  // Each line is 26 bytes: "line " 5, the number 6, a blank, "padding......" 13 and the line feed.
  // The loop overshoots by at most 25 bytes, which the reserve covers, and the final `resize` may
  // therefore cut the last line short.
  std::string out;
  out.reserve(total + 64);
  for (int i = 0; out.size() < total; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "line %06d padding......\n", i);
    out += line;
  }
  out.resize(total);
  return out;
}

// The fields exclude tabs and line feeds, so a full match proves that the text is exactly one line
// with four separators, and that no field carried a break through.
const RE2 kLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z\trequest_id=[^\t\n]*\tclient_id=[^\t\n]*\top=[^\t\n]*\tcause=[^\t\n]*\n)");

// Each break character becomes one blank and nothing is collapsed: "\n" before two blanks gives
// three, "\r\n" gives two. The cut counts bytes, not characters.
TEST(SanitizeLogField, BlanksForBreaksAndA512ByteCut) {
  EXPECT_EQ(sanitizeLogField("svn: E160013:\n  path\r\nnot found\tin r5"),
            "svn: E160013:   path  not found in r5");
  // 511 + 2 + 1 + 1487 = 2001 bytes, with "ż" at offsets 511 and 512, so a cut at 512 falls inside
  // it.
  const std::string long_cause = std::string(511, 'a') + "żb" + std::string(1487, 'c');
  ASSERT_EQ(long_cause.size(), 2001u);
  const std::string cut = sanitizeLogField(long_cause);
  EXPECT_EQ(cut.size(), 512u);
  EXPECT_EQ(cut, long_cause.substr(0, 512));  // divides the two bytes of "ż"
  // Blanks made from breaks count towards the limit and are not trimmed.
  EXPECT_EQ(sanitizeLogField(std::string(2000, '\n')), std::string(512, ' '));
}

// The fraction loses its trailing zeros, 120000000 ns becoming ".12", and disappears when it is
// zero. Empty fields keep their names and tabs, so a reader can rely on the position of every
// field.
TEST(DiagnosticLogLine, FiveTabSeparatedFields) {
  EXPECT_EQ(diagnosticLogLine(base::Time::FromUnix(1714550400, 120000000), "req\t1", "client\n7",
                              "UPLOAD_OBJECT", "commit: svn: E000028:\nNo space\r\n"),
            "2024-05-01T08:00:00.12Z\trequest_id=req 1\tclient_id=client 7\top=UPLOAD_OBJECT\t"
            "cause=commit: svn: E000028: No space  \n");
  EXPECT_EQ(diagnosticLogLine(base::Time::FromUnix(1714550400), "", "", "", ""),
            "2024-05-01T08:00:00Z\trequest_id=\tclient_id=\top=\tcause=\n");
}

TEST_F(ErrorLog, LogErrorCreatesThePrivateDirectoryAndAppends) {
  const Ledger ledger{dir_};
  ledger.LogError("6f9619ff-8b86-d011-b42d-00c04fc964ff", "client-1", "READ_OBJECT",
                  "spool: write: No space left on device");
  // The cut comes before the tab, so "tail" must not appear in the log.
  ledger.LogError("r2", "c2", "LIST_DIRECTORY", std::string(2000, 'x') + "\ttail");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Path(kErrorLogName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path(kErrorLogLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string log = Read(Path(kErrorLogName));
  // Splits after the first line feed. Everything else goes into `second`, so a stray third line
  // would make its full match fail. With no line feed at all, npos + 1 is 0 and `first` is empty,
  // which fails too.
  const std::size_t first_end = log.find('\n') + 1;
  const std::string first = log.substr(0, first_end);
  const std::string second = log.substr(first_end);
  EXPECT_TRUE(RE2::FullMatch(first, kLine)) << first;
  EXPECT_TRUE(RE2::FullMatch(second, kLine)) << second;
  EXPECT_NE(first.find("\trequest_id=6f9619ff-8b86-d011-b42d-00c04fc964ff\tclient_id=client-1"
                       "\top=READ_OBJECT\tcause=spool: write: No space left on device\n"),
            std::string::npos);
  EXPECT_NE(second.find("\tcause=" + std::string(512, 'x') + "\n"), std::string::npos);
}

TEST_F(ErrorLog, ALineThatCrossesTheBoundRotatesThreeGenerations) {
  MakeDir();
  // Four bytes are left below the bound, so the ten byte line would end six bytes above it and
  // forces a rotation before it is written.
  const std::string current = Lines(kErrorLogMaxBytes - 4);
  Write(Path("errors.log"), current);
  Write(Path("errors.log.1"), "gen1\n");
  Write(Path("errors.log.2"), "gen2\n");
  Write(Path("errors.log.3"), "gen3\n");
  ASSERT_TRUE(appendDiagnosticLog(dir_, "ten bytes\n").ok());
  // The new line starts an empty log, each generation moves up by one and the oldest, "gen3", is
  // dropped.
  EXPECT_EQ(Read(Path("errors.log")), "ten bytes\n");
  EXPECT_EQ(Read(Path("errors.log.1")), current);
  EXPECT_EQ(Read(Path("errors.log.2")), "gen1\n");
  EXPECT_EQ(Read(Path("errors.log.3")), "gen2\n");
  EXPECT_FALSE(fs::exists(Path("errors.log.4")));

  // Missing generations are no obstacle; a line that just fits does not rotate.
  fs::remove(Path("errors.log.2"));
  // Again four bytes are free, and "four" fills them exactly: the bound itself is still allowed.
  Write(Path("errors.log"), Lines(kErrorLogMaxBytes - 4));
  ASSERT_TRUE(appendDiagnosticLog(dir_, "four").ok());
  EXPECT_EQ(fs::file_size(Path("errors.log")), kErrorLogMaxBytes);
  // Unchanged `.1` shows that no rotation took place.
  EXPECT_EQ(Read(Path("errors.log.1")), current);
  // The log is now full, so two more bytes rotate it. The earlier `.3` goes away although there is
  // no `.2` to take its place.
  ASSERT_TRUE(appendDiagnosticLog(dir_, "x\n").ok());
  EXPECT_EQ(Read(Path("errors.log")), "x\n");
  EXPECT_EQ(Read(Path("errors.log.2")), current);
  EXPECT_FALSE(fs::exists(Path("errors.log.3")));  // the missing .2 moved up as nothing
}

TEST_F(ErrorLog, AnOversizedLogIsTrimmedToWholeLinesBeforeRotating) {
  MakeDir();
  // A log already 1000 bytes over the bound, as if something other than the append had let it
  // grow. It must not become an archive larger than the bound.
  const std::string big = Lines(kErrorLogMaxBytes + 1000);
  Write(Path("errors.log"), big);
  ASSERT_TRUE(appendDiagnosticLog(dir_, "new\n").ok());
  EXPECT_EQ(Read(Path("errors.log")), "new\n");
  const std::string kept = Read(Path("errors.log.1"));
  EXPECT_LE(kept.size(), kErrorLogMaxBytes);
  // Only the partial line at the start of the kept window is lost, at most 26 bytes, so 40 leaves
  // some room.
  EXPECT_GT(kept.size(), kErrorLogMaxBytes - 40);
  // Recomputes the expected result: the last `kErrorLogMaxBytes` bytes, less everything up to and
  // including their first line feed.
  const std::string window = big.substr(big.size() - kErrorLogMaxBytes);
  EXPECT_EQ(kept, window.substr(window.find('\n') + 1));
  EXPECT_TRUE(kept.starts_with("line "));
  // No temporary file of the trim may be left beside the logs.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".errors-log-")) << entry.path();
  }
}

// With no line feed in the kept window there is no place where a whole line starts, so the result
// is an empty file and not a fragment. The file stays readable and writable by its owner alone,
// and a missing file is an error.
TEST_F(ErrorLog, TrimKeepsNothingWithoutALineFeed) {
  MakeDir();
  Write(Path("errors.log"), std::string(kErrorLogMaxBytes + 10, 'z'));
  ASSERT_TRUE(trimDiagnosticLog(Path("errors.log")).ok());
  EXPECT_EQ(fs::file_size(Path("errors.log")), 0u);
  EXPECT_EQ(fs::status(Path("errors.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(trimDiagnosticLog(Path("missing.log")).ok());
}

TEST_F(ErrorLog, NeverWritesThroughALink) {
  MakeDir();
  const std::string target = root_ + "/target";
  Write(target, "precious\n");
  fs::create_symlink(target, Path("errors.log"));
  // The direct call shows the reason for the refusal; `LogError` must drop the line silently,
  // leaving both the target and the link as they were.
  EXPECT_EQ(appendDiagnosticLog(dir_, "line\n").text(), "unsafe diagnostic log");
  Ledger{dir_}.LogError("r", "c", "op", "cause");
  EXPECT_EQ(Read(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(Path("errors.log")));

  // Nor through a dangling one, which O_CREAT alone would follow.
  fs::remove(Path("errors.log"));
  fs::create_symlink(root_ + "/planted", Path("errors.log"));
  Ledger{dir_}.LogError("r", "c", "op", "cause");
  EXPECT_FALSE(fs::exists(root_ + "/planted"));

  fs::remove(Path("errors.log"));
  // Opening a FIFO for writing normally blocks until a reader appears, so this also shows that the
  // append refuses anything but a regular file without hanging.
  ASSERT_EQ(::mkfifo(Path("errors.log").c_str(), 0600), 0);
  EXPECT_EQ(appendDiagnosticLog(dir_, "line\n").text(), "unsafe diagnostic log");
}

TEST_F(ErrorLog, ALinkedArchiveStopsTheRotation) {
  MakeDir();
  const std::string target = root_ + "/target";
  Write(target, "precious\n");
  // Exactly at the bound, so any further line needs a rotation.
  const std::string current = Lines(kErrorLogMaxBytes);
  Write(Path("errors.log"), current);
  Write(Path("errors.log.1"), "gen1\n");
  fs::create_symlink(target, Path("errors.log.2"));
  // The link sits in the middle of the chain, yet neither `.1` nor the current log has moved: the
  // refusal must come before the first rename, or the generations would be left half shifted.
  EXPECT_EQ(appendDiagnosticLog(dir_, "line\n").text(), "unsafe diagnostic archive");
  EXPECT_EQ(Read(target), "precious\n");
  EXPECT_EQ(Read(Path("errors.log.1")), "gen1\n");
  EXPECT_EQ(Read(Path("errors.log")), current);
}

// A child that takes the lock with flock(1) and holds it until killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock) {
    base::Result<base::Pipe> pipe = base::MakePipe();
    EXPECT_TRUE(pipe);
    // Parent and child both call `setpgid`, so the group exists whichever of them runs first, and
    // the destructor can signal it.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // flock and the shell it starts go together
      ::dup2(pipe->write.get(), STDOUT_FILENO);
      ::execl("/usr/bin/flock", "flock", lock.c_str(), "/bin/sh", "-c", "echo held; exec sleep 600",
              static_cast<char*>(nullptr));
      // Reached only when `execl` fails. `_exit` keeps the child from running the test program's
      // exit handlers.
      _exit(127);
    }
    ::setpgid(pid_, pid_);
    (void)pipe->write.close();
    char buf[8] = {};
    // "held" is printed by the command that flock starts after taking the lock, so this read waits
    // until the lock is really held. If the child ends early, the pipe closes and the read returns
    // 0; the parent had to close its own write end for that.
    held_ = ::read(pipe->read.get(), buf, sizeof buf) > 0 && std::string_view(buf, 4) == "held";
  }
  // The negative pid signals the whole group. The shell inherits the locked descriptor from flock,
  // so killing flock alone would leave the lock held for as long as the sleep runs.
  ~LockHolder() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(ErrorLog, ABusyLockDropsTheLineAndReturns) {
  MakeDir();
  Write(Path("errors.log"), "before\n");
  {
    // The inner scope ends the holder, and with it the lock, before the second `LogError`, which
    // must then get through.
    LockHolder holder(Path(kErrorLogLockName));
    ASSERT_TRUE(holder.held());
    Ledger{dir_}.LogError("r", "c", "op", "dropped");
    EXPECT_EQ(Read(Path("errors.log")), "before\n");
  }
  Ledger{dir_}.LogError("r", "c", "op", "kept");
  EXPECT_NE(Read(Path("errors.log")).find("cause=kept\n"), std::string::npos);
}

// Any process may be the one that rotates, so this looks for lines that were torn, duplicated or
// written past the bound while others were appending.
TEST_F(ErrorLog, ForkedWritersCrossingTheBoundLeaveWholeUniqueLines) {
  MakeDir();
  // Each logged line takes at least 187 bytes, so at most 16 fit into the remaining 3000 and a
  // seventeenth crosses the bound. With a bound of 4 MiB the filler is 4191304 bytes, exactly
  // 161204 lines of 26, so the first logged line starts on a fresh line.
  Write(Path("errors.log"), Lines(kErrorLogMaxBytes - 3000));
  constexpr int kWriters = 8;
  constexpr int kLinesEach = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const Ledger ledger{dir_};
      for (int i = 0; i < kLinesEach; ++i) {
        // Writer and counter together make each cause unique, which lets the parent recognise a
        // line that was stored twice.
        ledger.LogError(
            "req", "writer-" + std::to_string(w), "UPLOAD_TREE",
            "cause " + std::to_string(w) + "-" + std::to_string(i) + " " + std::string(100, 'p'));
      }
      // Leaves without returning into the test framework, which would otherwise run the remaining
      // tests in the child as well.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> causes;
  std::size_t logged = 0;
  for (std::string name : {"errors.log", "errors.log.1", "errors.log.2", "errors.log.3"}) {
    if (!fs::exists(Path(name))) continue;
    EXPECT_LE(fs::file_size(Path(name)), kErrorLogMaxBytes) << name;
    const std::string text = Read(Path(name));
    // Guarantees that the search for a line feed below succeeds, so `end` cannot wrap to 0.
    ASSERT_TRUE(text.empty() || text.back() == '\n') << name;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start) + 1;
      const std::string line = text.substr(start, end - start);
      start = end;
      if (line.starts_with("line ")) continue;  // the filler
      ASSERT_TRUE(RE2::FullMatch(line, kLine)) << name << ": " << line;
      // 7 is the length of "\tcause=", the tab included.
      const std::string cause = line.substr(line.find("\tcause=") + 7);
      EXPECT_TRUE(causes.insert(cause).second) << "twice: " << cause;
      ++logged;
    }
  }
  EXPECT_GT(logged, 0u);
  // 8 writers with 40 lines give at most 320. Fewer is no failure, because `LogError` drops a line
  // when the lock stays busy.
  EXPECT_LE(logged, static_cast<std::size_t>(kWriters * kLinesEach));
  EXPECT_TRUE(fs::exists(Path("errors.log.1")));  // the bound was crossed
}

}  // namespace
}  // namespace torvex::mobileworker
