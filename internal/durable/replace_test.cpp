/*
 * Runs both replacement functions against real directories and checks content, mode and the names
 * left behind. The fixture gives each test its own temporary directory, and listing it shows
 * whether a temporary file stayed. The failure cases use a refusing prepare hook and a rename onto
 * a directory, which fail before and at the rename.
 */
#include "internal/durable/replace.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "internal/durable/dirs.hpp"

namespace torvex::durable {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("replace-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sorted because directory iteration has no fixed order and the tests compare whole lists.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Permission bits only; 0 when the path cannot be read, which matches none of the expected
  // modes.
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(ReplaceTest, ModeIsExplicitWhateverTheMaskAndTheOldFile) {
  const std::string target = dir_ + "/record";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  // This mask would turn 0640 into 0400 at creation, so the expected mode is reached only through
  // the explicit fchmod.
  mode_t old = ::umask(0277);
  ReplaceOptions options;
  options.mode = 0640;
  // The length is passed because the text holds a NUL: 3 + 1 + 5 = 9 bytes, where a plain C string
  // would stop after "new".
  base::Error err = ReplaceFile(target, std::string("new\0bytes", 9), options);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadText(target), std::string("new\0bytes", 9));
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"record"});
}

TEST_F(ReplaceTest, MissingParentsAreMadeOnlyWhenAsked) {
  const std::string target = dir_ + "/a/b/record";
  ReplaceOptions no_parents;
  no_parents.parent_mode = std::nullopt;
  // With no parent mode MkdirAll is skipped, and the error comes from creating the temporary in a
  // missing directory.
  base::Error err = ReplaceFile(target, "x", no_parents);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));

  // Mask 022 takes nothing from 0700, so the parents show the default parent_mode exactly.
  mode_t old = ::umask(022);
  err = ReplaceFile(target, "x");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(ReadText(target), "x");

  std::ofstream(dir_ + "/file") << "";
  // The parent is a regular file, so MkdirAll fails with ENOTDIR before a temporary is made.
  err = ReplaceFile(dir_ + "/file/record", "x");
  EXPECT_TRUE(err);
}

TEST_F(ReplaceTest, TemporaryNameAndPrepareHook) {
  const std::string target = dir_ + "/.epoch";
  ReplaceOptions options;
  options.temp_prefix = ".pending-";
  options.temp_suffix = "";
  std::string seen;
  options.prepare = [&](int fd) {
    std::error_code ec;
    // The hook gets only a descriptor; its link under /proc/self/fd gives the name the file has
    // before the rename.
    seen = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    return base::Error();
  };
  ASSERT_FALSE(ReplaceFile(target, "epoch", options));
  EXPECT_EQ(seen.rfind(dir_ + "/.pending-", 0), 0u) << seen;
  // Longer than the bare prefix, so a random part follows even with an empty suffix.
  EXPECT_GT(seen.size(), (dir_ + "/.pending-").size());
  EXPECT_EQ(Names(), std::vector<std::string>{".epoch"});
}

TEST_F(ReplaceTest, FailuresLeaveTheOldFileAndNoTemporary) {
  const std::string target = dir_ + "/record";
  std::ofstream(target) << "old";
  ReplaceOptions options;
  const base::Error refused = base::Error::New("owner alignment failed");
  options.prepare = [&](int) { return refused; };
  base::Error err = ReplaceFile(target, "new", options);
  // The hook's error comes back unchanged, without added context.
  EXPECT_TRUE(err == refused);
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"record"});

  // The rename fails over a directory that is not empty.
  const std::string occupied = dir_ + "/occupied";
  std::filesystem::create_directories(occupied + "/inner");
  err = ReplaceFile(occupied, "new");
  EXPECT_TRUE(err);
  EXPECT_EQ(Names(), (std::vector<std::string>{"occupied", "record"}));
}

TEST_F(ReplaceTest, HandleFormStaysInTheOpenedDirectory) {
  const std::string state = dir_ + "/state";
  const std::string elsewhere = dir_ + "/elsewhere";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(elsewhere);
  std::ofstream(state + "/record") << "old";
  // Opened before the directory is moved, so the handle keeps following the moved directory.
  base::Result<base::Fd> handle = base::OpenFile(state, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(handle) << handle.error().text();

  // The directory's path now leads somewhere else; the handle does not.
  std::filesystem::rename(state, dir_ + "/moved");
  std::filesystem::create_directory_symlink(elsewhere, state);

  ReplaceOptions options;
  options.temp_prefix = ".state-";
  options.mode = 0640;
  base::Error err = ReplaceFileAt(handle->get(), state, "record", "new", options);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadText(dir_ + "/moved/record"), "new");
  EXPECT_EQ(Mode(dir_ + "/moved/record"), 0640u);
  // A write that looked the path up again would have followed the link and landed here.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // One entry: the record replaced in place, with no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/moved"),
                          std::filesystem::directory_iterator()),
            1);

  // A failed write leaves the old file and no temporary behind, and names
  // the directory by its label.
  options.prepare = [](int) { return base::Error::New("refused"); };
  EXPECT_EQ(ReplaceFileAt(handle->get(), state, "record", "newer", options).text(), "refused");
  EXPECT_EQ(ReadText(dir_ + "/moved/record"), "new");
  options.prepare = nullptr;
  std::filesystem::create_directories(dir_ + "/moved/occupied/inner");
  err = ReplaceFileAt(handle->get(), state, "occupied", "x", options);
  // The error shows the label's path although the directory now lies under "moved".
  EXPECT_EQ(err.text().rfind("rename " + state + "/.state-", 0), 0u) << err.text();
  // Two entries, the record and the occupied directory, so the failed rename removed its
  // temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/moved"),
                          std::filesystem::directory_iterator()),
            2);

  // Each of these is refused by the plain name check, before the directory is touched.
  for (const char* bad : {"", "a/b", ".", ".."}) {
    EXPECT_TRUE(ReplaceFileAt(handle->get(), state, bad, "x")) << bad;
  }
}

}  // namespace
}  // namespace torvex::durable
