/*
 * Checks the marker's byte layout, its acknowledgement and the identity rule. The acknowledgement
 * is compared with the output of the system's sha256sum, so the digest is confirmed by a second
 * implementation rather than by the code under test.
 */
#include "internal/storagewatch/writer_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "internal/storagewatch/writer_identity_unix.hpp"

namespace torvex::storagewatch {
namespace {

TEST(WriterMarker, RecordLayout) {
  base::Result<std::string> a = newWriterRecord();
  base::Result<std::string> b = newWriterRecord();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), kWriterMarkerSize);
  EXPECT_EQ(a->substr(0, 26), "torvex.capacity-writer/v2\n");
  // The nonce covers bytes 26 to 89 and its line feed is byte 90, which makes the 91 fixed bytes;
  // the slot then covers 91 to 154.
  EXPECT_EQ(a->substr(26, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*a)[90], '\n');
  EXPECT_EQ(a->substr(91, 64), std::string(64, '-'));
  EXPECT_EQ((*a)[155], '\n');
  EXPECT_NE(a->substr(26, 64), b->substr(26, 64));
}

// The acknowledgement as sha256sum(1) computes it over the same input.
TEST(WriterMarker, AcknowledgementMatchesSha256sum) {
  base::Result<std::string> record = newWriterRecord();
  ASSERT_TRUE(record);
  const std::string name = "writer-0123abcd";
  base::Result<std::string> dir = base::MakeTempDir("ack-test-");
  ASSERT_TRUE(dir);
  const std::string input = *dir + "/input";
  // Streamed as a char, the zero byte is written; as part of a C string it would end the text.
  std::ofstream(input, std::ios::binary) << name << '\0' << record->substr(0, 91);

  base::Command cmd;
  cmd.path = "/usr/bin/sha256sum";
  cmd.args = {"--", input};
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.stdout_to = base::Output::Capture(4096);
  base::Result<base::CommandResult> run = cmd.run(base::Background());
  // Removed before the assertions, which would leave the directory behind on failure.
  std::filesystem::remove_all(*dir);
  ASSERT_TRUE(run && run->state.success());
  const std::string ack = writerACK(name, *record);
  // sha256sum prints the 64 digits first, followed by the file name.
  EXPECT_EQ(ack, run->stdout_data.substr(0, 64));
  // The slot does not take part.
  std::string acknowledged = *record;
  acknowledged.replace(91, 64, ack);
  EXPECT_EQ(writerACK(name, acknowledged), ack);
  EXPECT_NE(writerACK("writer-other", *record), ack);
}

TEST(WriterIdentity, OneLinkAndTheDirectoryOwner) {
  struct stat parent {};
  parent.st_uid = 10;
  parent.st_gid = 20;
  // Both structs start from zero, so each refused case below differs from the accepted one in a
  // single field.
  struct stat file = parent;
  file.st_nlink = 1;
  EXPECT_TRUE(writerIdentitySafe(file, parent));
  struct stat linked = file;
  linked.st_nlink = 2;
  EXPECT_FALSE(writerIdentitySafe(linked, parent));
  struct stat other_user = file;
  other_user.st_uid = 11;
  EXPECT_FALSE(writerIdentitySafe(other_user, parent));
  struct stat other_group = file;
  other_group.st_gid = 21;
  EXPECT_FALSE(writerIdentitySafe(other_group, parent));
}

}  // namespace
}  // namespace torvex::storagewatch
