/*
 * Exercises the dump tool runners against real child processes: small shell scripts and system
 * commands play the part of the Subversion tools. The fixture gives each test a fresh temporary
 * directory for scripts, sources and destinations. The tests check exact byte limits, full error
 * texts, the removal of partial files, and the results for absent or failing tools.
 */
#include "pkg/repoworker/dump_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;

class DumpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("dump-tools-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable shell script standing in for a Subversion tool.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // and no longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(DumpTools, StreamLimitIsExactAndStopsTheTool) {
  // The tool would keep its output open for a long time after writing: only
  // being killed ends it early.
  const std::string tool = Script("emit", "head -c \"$1\" /dev/zero\nexec sleep 600");
  const std::string exact = dir_ + "/exact.dump";
  // Exactly 1000 bytes use up the limit without exceeding it, so the run is not cancelled. The
  // script above is not used here because its sleep would hold up a run that nothing stops.
  ASSERT_FALSE(runToFile(base::Background(), exact, std::nullopt, 1000, "/bin/sh",
                         {"-c", "head -c 1000 /dev/zero"}));
  EXPECT_EQ(fs::file_size(exact), 1000u);
  // Only the owner may read or write the file, which is mode 0600.
  EXPECT_EQ(fs::status(exact).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string over = dir_ + "/over.dump";
  // One byte more than the limit: 1000 bytes reach the file, the last one trips the limit, and the
  // cancel ends the sleeping tool.
  base::Error err = runToFile(base::Background(), over, std::nullopt, 1000, tool, {"1001"});
  ASSERT_TRUE(err.is(errDumpStreamLimit)) << err.text();
  EXPECT_EQ(err.text(), "LOAD_REPOSITORY_DUMP: dump stream exceeds byte limit");
  EXPECT_FALSE(fs::exists(over)) << "partial stream removed";

  // No limit: the whole stream, from the source as standard input.
  const std::string src = dir_ + "/src";
  std::ofstream(src) << "abc\n";
  const std::string copy = dir_ + "/copy.dump";
  ASSERT_FALSE(runToFile(base::Background(), copy, src, -1, "/bin/cat", {}));
  EXPECT_EQ(Read(copy), "abc\n");
}

TEST_F(DumpTools, FailuresNameTheToolAndLeaveNothing) {
  // Writes to stdout before failing, so the destination already has content that the failed run
  // must remove.
  const std::string tool = Script("svnfake", "echo partial\necho 'E200: broken' >&2\nexit 3");
  const std::string dest = dir_ + "/out.dump";
  base::Error err = runToFile(base::Background(), dest, std::nullopt, -1, tool, {"dump", "-r", "1"});
  // runToFile labels the error with the tool's base name and its arguments; runDumpTool, tested
  // further down, uses the base name alone.
  EXPECT_EQ(err.text(), "svnfake dump -r 1: exit status 3: E200: broken");
  EXPECT_FALSE(fs::exists(dest));

  // An existing destination is never touched.
  std::ofstream(dest) << "keep";
  base::Error exists = runToFile(base::Background(), dest, std::nullopt, -1, "/bin/true", {});
  EXPECT_EQ(base::ErrnoOf(exists), EEXIST) << exists.text();
  EXPECT_EQ(Read(dest), "keep");

  // A source that cannot be opened removes the new destination.
  const std::string other = dir_ + "/other.dump";
  base::Error no_source =
      runToFile(base::Background(), other, dir_ + "/missing", -1, "/bin/cat", {});
  EXPECT_EQ(base::ErrnoOf(no_source), ENOENT);
  EXPECT_FALSE(fs::exists(other));

  // A null sink leaves the tool's stdout unset, so "partial" does not turn up in the error.
  base::Error meta = runDumpTool(base::Background(), std::nullopt, nullptr, tool, {"x"});
  EXPECT_EQ(meta.text(), "svnfake: exit status 3: E200: broken");
  base::Error silent = runDumpTool(base::Background(), std::nullopt, nullptr, "/bin/false", {});
  // With no stderr the untrimmed text ends in a colon and a blank; trimming takes the blank and
  // leaves the colon.
  EXPECT_EQ(silent.text(), "false: exit status 1:");
}

TEST_F(DumpTools, MetadataOutputIsCapped) {
  // 65536 bytes fill the buffer without dropping any, so truncated stays false; the next case adds
  // one byte and must fail.
  base::Result<std::string> small = dumpSmallOutput(base::Background(), "/bin/sh",
                                                    {"-c", "head -c 65536 /dev/zero"});
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->size(), 65536u);
  base::Result<std::string> big = dumpSmallOutput(base::Background(), "/bin/sh",
                                                  {"-c", "head -c 65537 /dev/zero"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "dump tool metadata output exceeds 64 KiB");

  // The zeros are turned into letters so that the error text is printable and trimming cannot
  // shorten it.
  base::Error noisy = runDumpTool(base::Background(), std::nullopt, nullptr, "/bin/sh",
                                  {"-c", "head -c 70000 /dev/zero | tr '\\0' e >&2; exit 1"});
  ASSERT_TRUE(noisy);
  const std::string text = noisy.text();
  EXPECT_EQ(text.substr(text.size() - 12), " [truncated]");
  // The parts are the label and exit status, the 65536 bytes kept of 70000, and the 12 characters
  // of " [truncated]".
  EXPECT_EQ(text.size(), std::string("sh: exit status 1: ").size() + 65536 + 12);
}

TEST_F(DumpTools, VersionLine) {
  // The leading blanks are trimmed and the second line is dropped.
  EXPECT_EQ(toolVersion(base::Background(), Script("v", "printf '  svnadmin, version 1.14.2\\n  more\\n'")),
            "svnadmin, version 1.14.2");
  // A tool that cannot start and one that exits with 1 both give an empty version, not an error.
  EXPECT_EQ(toolVersion(base::Background(), dir_ + "/absent"), "");
  EXPECT_EQ(toolVersion(base::Background(), Script("bad", "exit 1")), "");
}

TEST_F(DumpTools, SameVolume) {
  base::Result<bool> same = sameVolume(dir_, dir_ + "/.");
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  // Relies on /proc being a mount of its own, with a device number different from the temporary
  // directory's.
  base::Result<bool> proc = sameVolume(dir_, "/proc");
  ASSERT_TRUE(proc);
  EXPECT_FALSE(*proc);
  base::Result<bool> missing = sameVolume(dir_, dir_ + "/none");
  ASSERT_FALSE(missing);
  // Compares only the start of the text, since the system's reason follows the path.
  EXPECT_EQ(missing.error().text().rfind("stat " + dir_ + "/none: ", 0), 0u)
      << missing.error().text();
}

}  // namespace
}  // namespace torvex::repoworker
