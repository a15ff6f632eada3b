/*
 * Exercises the file helpers and the gzip stream on real files in a scratch directory. The checks
 * look at content, exact permission bits and what is left behind after a failure. Tests of modes
 * set a strict umask around the call, so that bits which depend on open or mkdir alone would come
 * out wrong. The gzip test decodes with zlib itself instead of trusting the writer under test.
 */
#include "internal/svnrotate/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "base/hash.hpp"
#include "internal/svnrotate/gzip.hpp"
#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::svnrotate {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Scratch;
using testing::WriteText;

// Uses lstat, so a link would report its own mode. A failed lstat marks the test as failed but
// still returns, giving 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PublishBytes, ExclusiveIdempotentAndNeverReplacing) {
  Scratch dir;
  const std::string target = dir / "tag.meta.json";
  ASSERT_FALSE(publishBytes(target, "one\n", 0640));
  EXPECT_EQ(ReadText(target), "one\n");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_FALSE(publishBytes(target, "one\n", 0600));  // same bytes: nothing written
  EXPECT_EQ(ModeOf(target), 0640u);
  // "two\n" has the same length as the stored text, so only comparing the content can tell them
  // apart. The next input begins with the stored text and is caught by its size.
  EXPECT_TRUE(publishBytes(target, "two\n", 0640).is(ErrArtifactDiffers));
  EXPECT_TRUE(publishBytes(target, "one\nand more", 0640).is(ErrArtifactDiffers));
  EXPECT_EQ(ReadText(target), "one\n");

  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  // The link leads to a file with exactly these bytes, so the refusal must come from the link
  // itself.
  EXPECT_TRUE(publishBytes(dir / "link", "one\n", 0640).is(ErrArtifactTargetNotRegular));
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(publishBytes(dir / "sub", "x", 0640).is(ErrArtifactTargetNotRegular));
  // No temporary file survives, successful or not.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // rfind with position 0 matches only at the start of the name, so npos means the name lacks
    // the prefix.
    EXPECT_EQ(entry.path().filename().string().rfind(".swap-artifact-", 0), std::string::npos);
  }
}

TEST(ArtifactHash, RegularFilesOnly) {
  Scratch dir;
  WriteText(dir / "a", "abc", 0640);
  base::Result<std::string> hash = artifactHash(dir / "a");
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, base::Sha256Hex("abc"));
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "l").c_str()), 0);
  EXPECT_TRUE(artifactHash(dir / "l").error().is(ErrArtifactNotRegular));
  // A directory can be opened for reading, so this is refused by the type check after the open,
  // unlike the link above, which fails in the open.
  EXPECT_TRUE(artifactHash(dir.path()).error().is(ErrArtifactNotRegular));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The FIFO has no writer; a blocking open would hang the test here.
  EXPECT_TRUE(artifactHash(dir / "fifo").error().is(ErrArtifactNotRegular));
  EXPECT_TRUE(artifactHash(dir / "none").error().is(base::ErrNotExist));

  // The work directory is looked at first, then the archive directory.
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "archive");
  WriteText(dir / "archive/x", "old", 0640);
  EXPECT_FALSE(checkArtifactSource(dir / "work", dir / "archive", "x", base::Sha256Hex("old")));
  // The archive still has the matching copy, so a mismatch shows that the search stops at the work
  // directory.
  WriteText(dir / "work/x", "new", 0640);
  EXPECT_TRUE(checkArtifactSource(dir / "work", dir / "archive", "x", base::Sha256Hex("old"))
                  .is(ErrArtifactHashMismatch));
  EXPECT_TRUE(checkArtifactSource(dir / "work", dir / "archive", "y", base::Sha256Hex(""))
                  .is(ErrArtifactMissing));
}

TEST(CopyFiles, ExactModesWhateverTheMask) {
  Scratch dir;
  // With this mask a file opened with 0644 would get 0600 and a directory made with 0751 would get
  // 0700, so the modes expected below need the explicit chmod calls. The mask is restored before
  // the first assertion, which could otherwise leave the test early with it still set.
  const mode_t old_mask = ::umask(077);
  WriteText(dir / "src/conf/svnserve.conf", "[general]\n", 0644);
  WriteText(dir / "src/conf/passwd", "secret\n", 0600);
  fs::create_directories(dir / "src/conf/sub");
  ::chmod((dir / "src/conf/sub").c_str(), 0751);
  WriteText(dir / "src/conf/sub/x", "x", 0444);
  ASSERT_EQ(::symlink("/etc/passwd", (dir / "src/conf/link").c_str()), 0);
  // Longer than the new text and with another mode, so the copy must both truncate the file and
  // change its permissions.
  WriteText(dir / "dst/conf/svnserve.conf", "written by creation, longer than the copy\n", 0600);
  base::Error err = copyTree(dir / "src/conf", dir / "dst/conf");
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadText(dir / "dst/conf/svnserve.conf"), "[general]\n");
  EXPECT_EQ(ModeOf(dir / "dst/conf/svnserve.conf"), 0644u);
  EXPECT_EQ(ModeOf(dir / "dst/conf/passwd"), 0600u);
  EXPECT_EQ(ModeOf(dir / "dst/conf/sub"), 0751u);
  EXPECT_EQ(ModeOf(dir / "dst/conf/sub/x"), 0444u);
  // symlink_status looks at the entry itself; following it would test the link's destination
  // instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/conf/link")));
  EXPECT_FALSE(copyTree(dir / "missing", dir / "dst2"));
  EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(WriteArtifact, ExclusiveWithProducerFailureReturned) {
  Scratch dir;
  const mode_t old_mask = ::umask(077);
  base::Error err = writeArtifact(dir / "a.log.xml", [](const Writer& out) {
    return out("<log/>");
  });
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadText(dir / "a.log.xml"), "<log/>");
  EXPECT_EQ(ModeOf(dir / "a.log.xml"), 0640u);
  // The file exists from the call above, so the exclusive open fails before the producer is run.
  EXPECT_TRUE(writeArtifact(dir / "a.log.xml", [](const Writer&) { return base::Error(); })
                  .is(base::ErrExist));
  const base::Error broken = base::Error::New("producer broke");
  // The same error value must come back, and the bytes written before the failure stay in the file
  // for the caller to deal with.
  EXPECT_TRUE(writeArtifact(dir / "b", [&](const Writer& out) {
                (void)out("partial");
                return broken;
              }).is(broken));
  EXPECT_EQ(ReadText(dir / "b"), "partial");
}

TEST(Gzip, StreamRoundTripsThroughZlib) {
  std::string compressed;
  std::string plain;
  // About 449 kB of repetitive text, enough for 58 writes below, whose 7777-byte pieces do not
  // line up with the lines.
  for (int i = 0; i < 20000; ++i) plain += "Revision-number: " + std::to_string(i) + "\n";
  {
    gzipWriter gz([&](std::string_view b) {
      compressed.append(b);
      return base::Error();
    });
    for (std::size_t at = 0; at < plain.size(); at += 7777) {
      ASSERT_FALSE(gz.write(std::string_view(plain).substr(at, 7777)));
    }
    ASSERT_FALSE(gz.close());
    // A write after close must return an error.
    EXPECT_TRUE(gz.write("late"));
  }
  ASSERT_GE(compressed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
  EXPECT_LT(compressed.size(), plain.size() / 4);
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept only the gzip format, so a bare
  // zlib stream would fail.
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The 16 spare bytes leave room for surplus output, which would then show up in total_out and in
  // the comparison.
  std::string back(plain.size() + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  // A single call with Z_FINISH returns Z_STREAM_END only if the whole stream, with its trailer,
  // was decoded and fitted.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(back, plain);

  // A failing destination is the stream's error from then on.
  const base::Error full = base::Error::New("no space");
  gzipWriter failing([&](std::string_view) { return full; });
  base::Error first;
  // The stream may hold output back, so the failure need not appear at the first write. The loop
  // stops at the first error, and close is the last chance to report it.
  for (int i = 0; i < 1000 && !first; ++i) first = failing.write(plain);
  EXPECT_TRUE(first.is(full) || failing.close().is(full));
}

}  // namespace
}  // namespace torvex::svnrotate
