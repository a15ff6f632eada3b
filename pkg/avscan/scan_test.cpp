/*
 * Runs real shell scripts as the scanner and checks the verdict, detail and error that come back.
 * The fixture gives each test its own temporary directory, where Script writes a program that logs
 * its first argument to a calls file. Calls counts those lines, which lets a test prove that the
 * command ran or was never started.
 */
#include "pkg/avscan/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/quote.hpp"

namespace torvex::avscan {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("avscan-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A scanner script; it appends each file it was given to <dir>/calls.
  Command Script(const std::string& body) {
    // The name is fixed, so a later Script replaces the earlier one, while the calls file keeps
    // growing through the test.
    const std::string path = File("scanner.sh", "#!/bin/sh\necho \"$1\" >> " + dir_ +
                                                    "/calls\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    Command cmd;
    cmd.Path = path;
    return cmd;
  }
  int Calls() {
    // Before the first run the file does not exist, the read fails at once and the count is 0.
    std::ifstream in(dir_ + "/calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::string dir_;
};

TEST(LooksLikeEICARTest, Forms) {
  const std::string s(kEicarTestString);
  // Trimming comes first and one SUB is dropped after it, so a blank before the SUB or a second
  // SUB is left over and spoils the match.
  struct Case {
    std::string bytes;
    bool want;
  } cases[] = {
      {s, true},
      {"  \r\n" + s + " \n\t", true},
      {s + "\x1a", true},
      {"\n" + s + "\x1a", true},
      {s + " \x1a", false},
      {s + "\x1a\x1a", false},
      {s.substr(1), false},
      {"", false},
      {std::string(300, 'x') + s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeEICAR(c.bytes), c.want) << base::quote(c.bytes);
}

TEST_F(ScanTest, TheTestFileIsInfectedWithoutTheCommand) {
  // The script would answer Clean, so Infected can only come from the check made before it.
  Command cmd = Script("exit 0");
  for (const std::string& bytes : {std::string(kEicarTestString) + "\n",
                                   std::string(kEicarTestString) + "\x1a"}) {
    ScanResult r = cmd.Scan(base::Background(), File("eicar.com", bytes));
    EXPECT_EQ(r.verdict, Infected);
    EXPECT_EQ(r.detail, "Eicar-Test-Signature");
    EXPECT_FALSE(r.err);
  }
  EXPECT_EQ(Calls(), 0);
  // Inside a larger file, or followed by a blank and SUB, the command decides.
  std::string padded(300, ' ');
  padded.replace(100, kEicarTestString.size(), kEicarTestString);
  EXPECT_EQ(cmd.Scan(base::Background(), File("big", padded)).verdict, Clean);
  EXPECT_EQ(cmd.Scan(base::Background(), File("sub", std::string(kEicarTestString) + " \x1a"))
                .verdict,
            Clean);
  EXPECT_EQ(cmd.Scan(base::Background(), File("empty", "")).verdict, Clean);
  // One call each for big, sub and empty.
  EXPECT_EQ(Calls(), 3);
}

TEST_F(ScanTest, ExitStatusDecides) {
  const std::string file = File("f.bin", "bytes");
  // For exit 3 the streams "out\n" and "err\n" are joined by a newline and trimmed, which gives
  // the blank line in "out\n\nerr".
  struct Case {
    std::string body;
    Verdict verdict;
    std::string detail;
  } cases[] = {
      {"echo ok; exit 0", Clean, "ok"},
      {"echo \"$1: Bad.Thing FOUND\"; exit 1", Infected, file + ": Bad.Thing FOUND"},
      {"echo 'cannot open database' >&2; exit 2", Unavailable, "cannot open database"},
      {"echo out; echo err >&2; exit 3", Unavailable, "out\n\nerr"},
      {"kill -9 $$", Unavailable, ""},
  };
  for (const Case& c : cases) {
    ScanResult r = Script(c.body).Scan(base::Background(), file);
    EXPECT_EQ(r.verdict, c.verdict) << c.body;
    EXPECT_EQ(r.detail, c.detail) << c.body;
    EXPECT_EQ(r.verdict == Unavailable, r.err.is(ErrUnavailable)) << c.body;
  }
}

TEST_F(ScanTest, RelativeOrMissingProgramIsUnavailable) {
  const std::string file = File("f.bin", "bytes");
  // The first two fail the absolute-path check; the missing program passes it and fails when run.
  for (const std::string& program : {std::string("bin/clamscan"), std::string(""),
                                     dir_ + "/missing"}) {
    Command cmd;
    cmd.Path = program;
    ScanResult r = cmd.Scan(base::Background(), file);
    EXPECT_EQ(r.verdict, Unavailable) << program;
    EXPECT_TRUE(r.err.is(ErrUnavailable)) << program;
  }
  EXPECT_EQ(Script("exit 0").Scan(base::Background(), "f.bin").verdict, Unavailable);
  EXPECT_EQ(Calls(), 0);
}

TEST_F(ScanTest, TheLimitEndsTheScannersGroup) {
  // Both sleeps inherit the output pipes, so killing the shell alone would leave them open for 30
  // seconds.
  Command cmd = Script("sleep 30 & sleep 30; exit 0");
  cmd.Limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  ScanResult r = cmd.Scan(base::Background(), File("f.bin", "bytes"));
  EXPECT_EQ(r.verdict, Unavailable);
  EXPECT_TRUE(r.err.is(ErrUnavailable));
  // Leaves room for the 0.3 s limit and the 5 s wait delay, but not for a full sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ScanTest, OutputIsCappedPerStream) {
  Command cmd = Script("head -c 2097152 /dev/zero | tr '\\0' a; head -c 2097152 /dev/zero | tr "
                       "'\\0' b >&2; exit 1");
  ScanResult r = cmd.Scan(base::Background(), File("f.bin", "bytes"));
  EXPECT_EQ(r.verdict, Infected);
  // 65536 bytes from each 2 MiB stream and the joining newline: 131073.
  EXPECT_EQ(r.detail.size(), 2 * kStreamLimit + 1);
}

TEST_F(ScanTest, ADescriptorPathReachesTheChildAsTheSameFile) {
  const std::string file = File("f.bin", "the uploaded bytes");
  base::Result<base::Fd> fd = base::OpenFile(file, O_RDONLY);
  ASSERT_TRUE(fd);
  // With the name gone, the bytes can be reached only through the open descriptor.
  fs::remove(file);
  Command cmd = Script("cat \"$1\"; exit 0");
  ScanResult r = cmd.Scan(base::Background(), "/dev/fd/" + std::to_string(fd->get()));
  EXPECT_EQ(r.verdict, Clean);
  EXPECT_EQ(r.detail, "the uploaded bytes");
}

}  // namespace
}  // namespace torvex::avscan
