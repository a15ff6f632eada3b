/*
 * Checks that the error values stay distinguishable through wrapping and that a full disk is
 * recognised in each form in which it can arrive. The table tests build their errors by hand; one
 * test fills a small file system to obtain the error from the kernel, and skips itself where
 * mounting is not permitted. The last test covers the same condition as text from Subversion.
 */
#include "internal/mobileworker/errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"

namespace torvex::mobileworker {
namespace {

// Compares each of the 14 values, wrapped twice, with all 14: 196 pairs, of which only those with
// the same address may match. Two names sharing one value would fail here.
TEST(ErrorValues, FixedTextsAndDistinctIdentities) {
  const std::pair<const base::Error*, std::string_view> values[] = {
      {&ErrAccessDenied, "mobile: access denied"},
      {&ErrAutomaticShared, "mobile: automatic upload into a repository shared with another realm"},
      {&ErrDirectoryTooLarge, "mobile: directory listing exceeds limit"},
      {&ErrDrawersUnavailable, "mobile: drawer projection is unavailable"},
      {&ErrNotDirectory, "mobile: path is not a directory"},
      {&ErrReadLimit, "mobile: download exceeds size limit"},
      {&ErrReadStorage, "mobile: download storage unavailable"},
      {&ErrStorageFull, "server storage is full"},
      {&errFrameHeaderTooLarge, "mobile frame header too large"},
      {&errNotTreePack, "not a torvex tree pack"},
      {&errOperationUncertain, "operation commit is not yet confirmed"},
      {&errTreeIncomplete, "tree file count does not match the header"},
      {&errTreePayloadCorrupt, "tree payload corrupt: sha256 or size mismatch"},
      {&errUploadLimit, "upload exceeds file count or size limit"},
  };
  for (const auto& [value, text] : values) {
    EXPECT_EQ(value->text(), text);
    const base::Error wrapped = value->wrap("upload").wrap("request");
    for (const auto& [other, other_text] : values) {
      EXPECT_EQ(wrapped.is(*other), value == other) << text << " against " << other_text;
    }
  }
}

TEST(IsStorageFull, SentinelAndSystemErrorsThroughWrapping) {
  const base::Error enospc = base::SystemError("write /srv/x", ENOSPC);
  const base::Error edquot = base::SystemError("write /srv/x", EDQUOT);
  const base::Error eio = base::SystemError("write /srv/x", EIO);
  // `name` only labels a failure. The negative cases matter as much as the others: equal text
  // without the identity, and a system error with another code, must not count as a full disk.
  struct Case {
    std::string name;
    base::Error err;
    bool full;
  };
  const Case cases[] = {
      {"success", base::Error(), false},
      {"sentinel", ErrStorageFull, true},
      {"wrapped sentinel", base::Wrapf(ErrStorageFull.wrap("svn commit"), "append: {}"), true},
      {"no space", enospc, true},
      {"no space wrapped", enospc.wrap("spool").wrap("upload"), true},
      {"quota", edquot, true},
      {"quota wrapped", edquot.wrap("spool"), true},
      {"second of a join", base::Error::Join({eio, enospc.wrap("close")}), true},
      {"other system error", eio.wrap("spool"), false},
      {"same text, other error", base::Error::New("server storage is full"), false},
      {"read storage", ErrReadStorage, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStorageFull(c.err), c.full) << c.name;
}

// A write into a small tmpfs until it is full: the real ENOSPC.
TEST(IsStorageFull, RealFullFileSystem) {
  // Needs the right to mount; without it the test removes its directory and is skipped, not
  // failed.
  base::Result<std::string> dir = base::MakeTempDir("mobile-full-");
  ASSERT_TRUE(dir);
  if (::mount("tmpfs", dir->c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
    ::rmdir(dir->c_str());
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  base::Error err;
  {
    // The inner scope closes the file before the unmount, which would fail as busy while it is
    // open.
    base::Result<base::Fd> fd = base::OpenFile(*dir + "/fill", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    const std::string chunk(16 * 1024, 'x');
    // Four chunks of 16 KiB fill the 64 KiB, so an error is due by the fifth. The limit of 64
    // rounds, 1 MiB in all, only ends the loop if the size option had no effect.
    for (int i = 0; i < 64 && !err; ++i) err = base::WriteAll(fd->get(), chunk);
  }
  ::umount(dir->c_str());
  ::rmdir(dir->c_str());
  ASSERT_TRUE(err) << "the tmpfs took 1 MiB";
  EXPECT_EQ(base::ErrnoOf(err), ENOSPC);
  EXPECT_TRUE(IsStorageFull(err));
  EXPECT_TRUE(IsStorageFull(base::Wrapf(err.wrap("spool upload"), "mobile upload: {}")));
  // The message alone is not enough; the system error code has to be in the chain.
  EXPECT_FALSE(IsStorageFull(base::Error::New(err.text())));
}

// The code counts only at the start of a trimmed line. Indentation, "\r\n" and a missing final
// line feed do no harm, but a prefix such as "error: " does, and the colon after the number keeps
// "E0000280" from matching.
TEST(SvnStorageFull, LineThatBeginsWithTheCode) {
  const std::pair<std::string, bool> cases[] = {
      {"svn: E000028: Can't write to file '/srv/r/db/txn': No space left on device\n", true},
      {"svn: E155004: Run 'svn cleanup'\n  \tsvn: E000028: No space left on device\n", true},
      {"warning\r\nsvn: E000028: No space\r\n", true},
      {"svn: E000028:", true},
      {"error: svn: E000028: No space left on device\n", false},
      {"svn: E0000280: something else\n", false},
      {"svn: E000027: something else\n", false},
      {"", false},
  };
  for (const auto& [text, full] : cases) EXPECT_EQ(svnStorageFull(text), full) << text;
}

}  // namespace
}  // namespace torvex::mobileworker
