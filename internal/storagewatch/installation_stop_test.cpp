/*
 * Runs Gate::InstallationStop against real files in a temporary directory made anew for each test.
 * The tests move inwards as the reader does: absence, a valid record, the root, the file's
 * metadata, then the content. The failing cases start from the valid sample record or a plain text
 * and spoil one thing, and the expected message shows which check refused it.
 */
#include "internal/storagewatch/installation_stop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"

namespace torvex::storagewatch {
namespace {

using testing::ValidInstallationStop;
using testing::WriteInstallationStop;
using testing::WriteInstallationStopText;

class InstallationStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("stop-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // An absent stop and a valid one both come back as an empty error here, so this suits only tests
  // that expect a refusal.
  base::Error StopError() const {
    base::Result<std::optional<InstallationStop>> stop = Gate{root_}.InstallationStop();
    return stop ? base::Error() : stop.error();
  }

  std::string root_;
};

TEST_F(InstallationStopTest, AbsentStopOrRoot) {
  base::Result<std::optional<InstallationStop>> stop = Gate{root_}.InstallationStop();
  ASSERT_TRUE(stop) << stop.error().text();
  EXPECT_FALSE(stop->has_value());
  // A root that does not exist is treated like a root without a stop, not as a failure.
  stop = Gate{root_ + "/missing"}.InstallationStop();
  ASSERT_TRUE(stop) << stop.error().text();
  EXPECT_FALSE(stop->has_value());
}

TEST_F(InstallationStopTest, ValidStopIsInForce) {
  ASSERT_FALSE(WriteInstallationStop(root_, ValidInstallationStop()));
  base::Result<std::optional<InstallationStop>> stop = Gate{root_}.InstallationStop();
  ASSERT_TRUE(stop) << stop.error().text();
  ASSERT_TRUE(stop->has_value());
  EXPECT_EQ((*stop)->operation_id, ValidInstallationStop().operation_id);
  // The sample time is built with a second argument of 5 besides the whole seconds, so a loss of
  // that part on the way through the file would show.
  EXPECT_EQ((*stop)->requested_at, ValidInstallationStop().requested_at);
}

TEST_F(InstallationStopTest, RootMustBeDedicatedAndReal) {
  // The first three clean to "/", "/tmp/.." by stepping back out of its only directory; the last
  // two do not begin with a slash.
  for (const char* root : {"/", "//", "/tmp/..", "", "relative"}) {
    base::Result<std::optional<InstallationStop>> stop = Gate{root}.InstallationStop();
    ASSERT_FALSE(stop) << root;
    EXPECT_EQ(stop.error().text(), "installation stop requires a dedicated absolute root") << root;
  }
  const std::string link = root_ + "/link";
  // The link's target is a real directory with mode 0700, so only the link itself can be the
  // reason for the refusal.
  ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", link.c_str()), 0);
  base::Result<std::optional<InstallationStop>> stop = Gate{link}.InstallationStop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "installation stop root must be a real directory");
}

TEST_F(InstallationStopTest, UnsafeFiles) {
  const std::string path = root_ + "/installation-stop.json";
  // The content is valid, which leaves the read bits for group and others as the cause.
  ASSERT_FALSE(WriteInstallationStop(root_, ValidInstallationStop(), 0644));
  EXPECT_EQ(StopError().text(), "unsafe installation stop metadata");

  // The mode is right this time and the size is refused. Had the 4097 spaces reached the decoder,
  // the message would not speak of metadata.
  ASSERT_FALSE(WriteInstallationStopText(root_, std::string(4097, ' ')));
  EXPECT_EQ(StopError().text(), "unsafe installation stop metadata");

  ASSERT_FALSE(WriteInstallationStop(root_, ValidInstallationStop()));
  // The record stays valid and private under its new name, but lstat sees the link standing in its
  // place, which is not a regular file.
  ASSERT_EQ(::rename(path.c_str(), (root_ + "/elsewhere.json").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere.json", path.c_str()), 0);
  EXPECT_EQ(StopError().text(), "unsafe installation stop metadata");
}

TEST_F(InstallationStopTest, InvalidRecords) {
  struct Case {
    const char* name;
    std::function<void(InstallationStop&)> change;
    const char* error;
  };
  // Schema and time are checked before the binding, and the operation before the digests, so the
  // three messages tell the stages apart.
  const Case cases[] = {
      {"other schema", [](auto& s) { s.schema = "torvex.installation-stop/v2"; },
       "invalid installation stop"},
      {"zero time", [](auto& s) { s.requested_at = base::Time(); }, "invalid installation stop"},
      {"upper-case operation",
       [](auto& s) { s.operation_id = "3F9A1C2E-7B4D-4E8F-A1B2-C3D4E5F60718"; },
       "installation stop requires a canonical operation UUID"},
      {"nil operation", [](auto& s) { s.operation_id = "00000000-0000-0000-0000-000000000000"; },
       "installation stop requires a canonical operation UUID"},
      {"hex operation", [](auto& s) { s.operation_id = "3f9a1c2e7b4d4e8fa1b2c3d4e5f60718"; },
       "installation stop requires a canonical operation UUID"},
      {"short previous digest", [](auto& s) { s.previous_manifest_sha256.pop_back(); },
       "installation stop requires complete manifest SHA-256 bindings"},
      {"upper-case candidate digest",
       [](auto& s) {
         // The sample digest begins with the digits 6 and 0, which have no upper case. Putting
         // letters there keeps the length at 64 and makes case the only fault.
         s.candidate_manifest_sha256[0] = 'A';
         s.candidate_manifest_sha256[1] = 'B';
       },
       "installation stop requires complete manifest SHA-256 bindings"},
      {"empty candidate", [](auto& s) { s.candidate_manifest_sha256.clear(); },
       "installation stop requires complete manifest SHA-256 bindings"},
  };
  for (const Case& c : cases) {
    // A fresh sample per round keeps the damage of one case out of the next.
    InstallationStop stop = ValidInstallationStop();
    c.change(stop);
    ASSERT_FALSE(WriteInstallationStop(root_, stop));
    EXPECT_EQ(StopError().text(), c.error) << c.name;
  }
}

TEST_F(InstallationStopTest, TrailingValuesAndUnknownMembers) {
  base::Result<std::string> text = base::json::EncodeIndented(ValidInstallationStop());
  ASSERT_TRUE(text);
  ASSERT_FALSE(WriteInstallationStopText(root_, *text + "\n{}"));
  EXPECT_EQ(StopError().text(), "invalid installation stop");

  std::string extra = *text;
  // Position 1 lies just behind the opening brace, so the new member comes first and its trailing
  // comma joins it to the rest.
  extra.insert(1, "\"by\": \"installer\",");
  ASSERT_FALSE(WriteInstallationStopText(root_, extra));
  base::Error err = StopError();
  EXPECT_NE(err.text().find("unknown field \"by\""), std::string::npos) << err.text();
}

}  // namespace
}  // namespace torvex::storagewatch
