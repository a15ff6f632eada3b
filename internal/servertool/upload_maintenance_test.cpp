/*
 * Checks the argument handling, hour rounding and sandbox profiles of the two upload modes without
 * handling an upload. The argument cases end before sandboxBegin, so they neither restrict the
 * test process nor read a config file. The profile cases build a config in memory and compare rows
 * by position, so a row added or moved in uploadMaintenanceProfile means new indexes here.
 */
#include "internal/servertool/upload_maintenance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/config_path.hpp"

namespace torvex::servertool {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int status;
  std::string out, err;
};

// The input stream is empty because the mode ignores it. The text is copied out of the local
// streams, so a case can compare whole messages after the call.
Ran Reap(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  int status = RunUploadReap(args, in, out, err);
  return {status, out.str(), err.str()};
}

Ran Seed(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  int status = RunUploadSeedReject(args, in, out, err);
  return {status, out.str(), err.str()};
}

// A -config pair is taken off the front and the rest is handed back in order. A -config with no
// value is not an error at this level: it comes back among the remaining arguments, and the modes
// have to refuse it themselves.
TEST(ConfigPathTest, FirstPairOnly) {
  auto plain = configPath({"-alias", "x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, "/etc/torvex/server.json");
  EXPECT_EQ(plain->second, (std::vector<std::string>{"-alias", "x"}));
  auto given = configPath({"-config", "/srv/s.json", "-name", "n"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->first, "/srv/s.json");
  EXPECT_EQ(given->second, (std::vector<std::string>{"-name", "n"}));
  auto lone = configPath({"-config"});
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->second, std::vector<std::string>{"-config"});
  EXPECT_EQ(configPath({"-config", "etc/s.json"}).error().text(), "-config path must be absolute");
}

// The seed mode reads its flags in pairs and stops at the first bad one, so "-realm" is refused
// although a good -alias came before it. A blank alias counts as a missing one.
TEST(UploadModesTest, ArgumentErrors) {
  struct Case {
    bool reap;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {true, {"-config", "server.json"}, "upload-reap arguments: -config path must be absolute\n"},
      {true, {"now"}, "upload-reap arguments: unexpected argument \"now\"\n"},
      {true, {"-config", "/x.json", "-v"}, "upload-reap arguments: unexpected argument \"-v\"\n"},
      {false, {"-config", "x"}, "upload-seed-reject arguments: -config path must be absolute\n"},
      {false, {"-name", "t.com"}, "upload-seed-reject: -alias is required\n"},
      {false, {"-alias"}, "upload-seed-reject: -alias is required\n"},
      {false, {"-alias", "  "}, "upload-seed-reject: -alias is required\n"},
      {false, {"-alias", "acme", "-realm", "x"}, "upload-seed-reject: unknown argument\n"},
      {false, {"acme"}, "upload-seed-reject: unknown argument\n"},
  };
  // 64 is the usage status of sysexits. Standard output must stay empty, as a caller may read
  // results from it.
  for (const Case& c : cases) {
    Ran r = c.reap ? Reap(c.args) : Seed(c.args);
    EXPECT_EQ(r.status, 64) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// One nanosecond past 47 hours already counts as the 48th hour. Zero and negative times pin the
// floor of 1.
TEST(UploadModesTest, SeedHours) {
  EXPECT_EQ(remainingHoursForSeed(48h), 48);
  EXPECT_EQ(remainingHoursForSeed(47h + 1ns), 48);
  EXPECT_EQ(remainingHoursForSeed(1h), 1);
  EXPECT_EQ(remainingHoursForSeed(0ns), 1);
  EXPECT_EQ(remainingHoursForSeed(-5h), 1);
}

// Neither a state root nor a trash root is set, so both fall back to directories under
// ResultsRoot.
TEST(UploadModesTest, ProfileRows) {
  serverconfig::Config config;
  config.Repositories.Root = "/srv/repos";
  config.Repositories.ResultsRoot = "/srv/results";
  config.Repositories.SVNAdminBinary = "/usr/bin/svnadmin";
  config.Activation.Root = "/srv/act";
  config.Upload.IntakeRoot = "/srv/intake";
  config.Upload.AVCommand = {"/usr/bin/clamscan", "--no-summary"};
  obsandbox::Profile seed = uploadMaintenanceProfile(config, false);
  EXPECT_EQ(seed.Name, "torvex-worker/upload-maintenance");
  EXPECT_EQ(seed.Promises, "stdio rpath wpath cpath fattr flock");
  ASSERT_EQ(seed.Paths.size(), 2u);
  EXPECT_EQ(seed.Paths[0], (obsandbox::Path{"channel-state", "/srv/results/public-shares", "r"}));
  EXPECT_EQ(seed.Paths[1], (obsandbox::Path{"quarantine", "/srv/results/upload-reject", "rwc"}));
  obsandbox::Profile reap = uploadMaintenanceProfile(config, true);
  EXPECT_EQ(reap.Promises, "stdio rpath wpath cpath fattr flock proc exec unix inet dns");
  // Two shared rows plus the 27 of the reap mode; the last index is therefore 28.
  ASSERT_EQ(reap.Paths.size(), 29u);
  EXPECT_EQ(reap.Paths[3],
            (obsandbox::Path{"upload-accepted", "/srv/results/public-shares/upload-accepted", "rwc"}));
  EXPECT_EQ(reap.Paths[5], (obsandbox::Path{"repositories-parent", "/srv", "r"}));
  EXPECT_EQ(reap.Paths[7], (obsandbox::Path{"svnmucc", "/usr/bin/svnmucc", "rx"}));
  EXPECT_EQ(reap.Paths[8], (obsandbox::Path{"svnlook", "/usr/bin/svnlook", "rx"}));
  EXPECT_EQ(reap.Paths[9], (obsandbox::Path{"scanner", "/usr/bin/clamscan", "rx"}));
  EXPECT_EQ(reap.Paths[27], (obsandbox::Path{"hosts", "/etc/hosts", "r"}));
  EXPECT_EQ(reap.Paths[28], (obsandbox::Path{"upload-work", "/srv/results/upload-reap", "rwc"}));
  EXPECT_FALSE(obsandbox::Validate(reap));
  // Without svnadmin there is no svnmucc to name, and the profile is refused.
  config.Repositories.SVNAdminBinary.clear();
  obsandbox::Profile bare = uploadMaintenanceProfile(config, true);
  EXPECT_TRUE(obsandbox::Validate(bare));
}

}  // namespace
}  // namespace torvex::servertool
