/*
 * Exercises the file checks and the secret reader on real files in a temporary directory. Content
 * rules, file kinds and permission bits are tested through the public calls, and the last test
 * goes straight to ReadCheckedFile to reach the check on the opened file. Exact error texts are
 * compared, so rewording a message breaks these tests.
 */
#include "pkg/serverconfig/secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "pkg/serverconfig/testing.hpp"

namespace torvex::serverconfig {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ReadPrivateSecretTest, LineEndsAndLimits) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> want;  // nullopt: refused as content
  };
  const std::string full(4096, 's');
  // The sizes surround the limit from both sides: 4096 bytes pass even with CRLF, because the line
  // end is dropped before counting, while 4097 fail with or without one. The NUL case passes its
  // length of 6 explicitly, since the string would otherwise end at the NUL.
  const Case cases[] = {
      {"plain", "pepper", "pepper"},
      {"LF", "pepper\n", "pepper"},
      {"CRLF", "pepper\r\n", "pepper"},
      {"two LFs keep one", "pepper\n\n", "pepper\n"},
      {"LF CR loses only the CR", "pepper\n\r", "pepper\n"},
      {"CR alone", "pepper\r", "pepper"},
      {"one byte", "x", "x"},
      {"4096 bytes", full, full},
      {"4096 bytes and CRLF", full + "\r\n", full},
      {"inner LF kept", "a\nb", "a\nb"},
      {"empty", "", std::nullopt},
      {"only LF", "\n", std::nullopt},
      {"only CRLF", "\r\n", std::nullopt},
      {"4097 bytes", full + "s", std::nullopt},
      {"4097 bytes and LF", full + "s\n", std::nullopt},
      {"NUL", std::string("pe\0per", 6), std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "secret";
    // The same path is reused, which works because WriteFile removes the previous file first.
    WriteFile(path, c.content, 0600);
    base::Result<std::string> got = readPrivateSecret(path);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrSecretContent)) << c.name;
      EXPECT_EQ(got.error().text(), "secret file is empty, oversized or contains NUL");
    }
  }
}

TEST(ReadPrivateSecretTest, FileKinds) {
  TempDir dir;
  const std::string path = dir / "secret";
  const std::string refusal = "secret file " + path + " must be regular and mode 0600";

  WriteFile(path, "pepper", 0400);
  EXPECT_TRUE(readPrivateSecret(path)) << "the owner's bits are not examined";
  // Each mode adds a single bit to an owner-only mode: read or execute, for group or for others.
  for (mode_t mode : {0640, 0604, 0610, 0601}) {
    WriteFile(path, "pepper", mode);
    EXPECT_EQ(readPrivateSecret(path).error().text(), refusal) << std::oct << mode;
  }

  WriteFile(dir / "target", "pepper", 0600);
  ::unlink(path.c_str());
  // The target alone would pass, so the refusal shows that the link itself is examined.
  ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
  EXPECT_EQ(readPrivateSecret(path).error().text(), refusal) << "a link to a private file";
  ::unlink(path.c_str());

  // Mode 0700 has no group or other bits, so only the file kind can cause this refusal.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(readPrivateSecret(path).error().text(), refusal);
  ::rmdir(path.c_str());

  // The FIFO has private permissions as well, and is refused by the lstat check before any open.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(readPrivateSecret(path).error().text(), refusal);
  ::unlink(path.c_str());

  base::Result<std::string> missing = readPrivateSecret(path);
  ASSERT_FALSE(missing);
  // The system's error is passed on and stays recognisable as ErrNotExist, not turned into a
  // refusal.
  EXPECT_TRUE(missing.error().is(base::ErrNotExist));
  EXPECT_EQ(missing.error().text(), "lstat " + path + ": No such file or directory");
}

TEST(ReadPrivateSecretTest, UnreadableFileIsTheSystemsError) {
  TempDir dir;
  const std::string path = dir / "secret";
  // Mode 0000 passes the permission check, having no group or other bits, so the failure has to
  // come from the open.
  WriteFile(path, "pepper", 0000);
  // Root reads anything; an unprivileged reader is refused by the system.
  if (::geteuid() == 0) {
    EXPECT_TRUE(readPrivateSecret(path));
  } else {
    EXPECT_TRUE(readPrivateSecret(path).error().is(base::ErrPermission));
  }
}

TEST(RequireRegularNotWritableTest, Modes) {
  TempDir dir;
  const std::string path = dir / "server.json";
  const std::string refusal = "config file " + path + " must not be writable by group or others";
  // Read and execute bits for group and others are harmless to this rule, which masks with 022
  // only.
  for (mode_t mode : {0644, 0640, 0600, 0444, 0755}) {
    WriteFile(path, "{}", mode);
    EXPECT_FALSE(requireRegularNotWritable(path)) << std::oct << mode;
  }
  // Each mode has one write bit outside the owner: 0660 and 0620 for group, 0646 and 0602 for
  // others.
  for (mode_t mode : {0660, 0646, 0620, 0602}) {
    WriteFile(path, "{}", mode);
    EXPECT_EQ(requireRegularNotWritable(path).text(), refusal) << std::oct << mode;
  }
  WriteFile(dir / "target", "{}", 0644);
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
  EXPECT_EQ(requireRegularNotWritable(path).text(), refusal);
  EXPECT_EQ(requirePrivate(dir / "nope").text(),
            "lstat " + (dir / "nope") + ": No such file or directory");
}

TEST(ReadCheckedFileTest, RefusesWhatTheCheckRefusesOnTheOpenedFile) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "0123456789", 0644);
  // A limit below the file size gives the first 4 of 10 bytes and no error, so noticing a larger
  // file is up to the caller.
  base::Result<std::string> head = ReadCheckedFile(path, 4, CheckRegularNotWritable);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "0123");
  // The same 0644 file that passed above fails the stricter check, which shows that the function
  // argument decides.
  EXPECT_EQ(ReadCheckedFile(path, 100, CheckPrivate).error().text(),
            "secret file " + path + " must be regular and mode 0600");
  // A FIFO swapped in after the examination neither blocks nor passes.
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadCheckedFile(path, 100, CheckPrivate));
}

}  // namespace
}  // namespace torvex::serverconfig
