#include "internal/serverinstall/cronjob/cronjob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"

namespace torvex::serverinstall::cronjob {
namespace {

const char kDefaultLine[] =
    "* * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' alert capacity "
    "--scheduled # torvex-capacity-v1";

TEST(CronLineTest, QuotesAndRefusals) {
  base::Result<std::string> line = Line("/usr/local/sbin/torvex-admin", "/etc/torvex/server.json");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, kDefaultLine);
  line = Line("/sbin/a", "/etc/it's/server.json");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("'/etc/it'\"'\"'s/server.json'"), std::string::npos) << *line;
  for (std::string bad : {std::string("relative/x"), std::string("/a%b"), std::string("/a\nb"),
                          std::string("/a\rb"), std::string("/a\0b", 4), std::string("")}) {
    base::Result<std::string> refused = Line("/sbin/a", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "invalid capacity cron path");
    EXPECT_FALSE(Line(bad, "/etc/x"));
  }
}

TEST(CronMergeTest, Table) {
  const std::string l = "L # torvex-capacity-v1";
  struct Case {
    std::string current, merged;
  } cases[] = {
      {"", l + "\n"},
      {"\n", "\n" + l + "\n"},
      {"a\nold # torvex-capacity-v1\nb\n", "a\nb\n" + l + "\n"},
      {"x # torvex-capacity-v1\n\n  y # torvex-capacity-v1  \n", "\n" + l + "\n"},
      {"a # torvex-capacity-v1 middle\n", "a # torvex-capacity-v1 middle\n" + l + "\n"},
      {"a\nb", "a\nb\n" + l + "\n"},
      {l + "\n", l + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Merge(c.current, l), c.merged) << c.current;
}

// A stand-in crontab keeping one file per account; TRANSFORM alters what it
// stores, NOCRONTAB_STATUS the status of -l without a file.
class CronPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("cronjob-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    std::filesystem::create_directory(dir_ + "/bin");
    WriteScript("");
    host_ = Host{dir_ + "/bin", dir_ + "/torvex-capacity.timer"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void WriteScript(const std::string& transform) {
    const std::string p = dir_ + "/bin/crontab";
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo \"$*\" >> " << dir_ << "/calls\n"
                     << "f=" << dir_ << "/tab.$2\n"
                     << "case \"$3\" in\n"
                     << "-l) [ -f \"$f\" ] || { echo \"no crontab for $2\" >&2; exit 1; }; cat \"$f\";;\n"
                     << "-) cat " << transform << " > \"$f\";;\n"
                     << "esac\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string Calls() {
    std::ifstream in(dir_ + "/calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  Host host_;
};

TEST_F(CronPlanTest, NoCrontabThenEnsureWritesOnce) {
  base::Result<std::optional<Plan>> plan =
      Prepare(base::Background(), "/usr/local/sbin/torvex-admin", "/etc/torvex/server.json", false,
              host_);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ((*plan)->Program, dir_ + "/bin/crontab");
  EXPECT_EQ((*plan)->Before, "");
  EXPECT_EQ((*plan)->After, std::string(kDefaultLine) + "\n");
  EXPECT_TRUE((*plan)->Changed);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(Ensure(base::Background(), "/usr/local/sbin/torvex-admin",
                        "/etc/torvex/server.json", host_));
  }
  const std::string calls = Calls();
  std::size_t writes = 0;
  for (std::size_t at = calls.find("-u _torvex-state -\n"); at != std::string::npos;
       at = calls.find("-u _torvex-state -\n", at + 1)) {
    ++writes;
  }
  EXPECT_EQ(writes, 1u) << calls;
}

TEST_F(CronPlanTest, KeepsOtherRowsAndReplacesTheMarkedOne) {
  std::ofstream(dir_ + "/tab._torvex-state") << "MAILTO=x\nold # torvex-capacity-v1\n5 * * * * y";
  ASSERT_FALSE(Ensure(base::Background(), "/s/torvex-admin", "/c/server.json", host_));
  std::ifstream in(dir_ + "/tab._torvex-state");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "MAILTO=x\n5 * * * * y\n* * * * * '/s/torvex-admin' -config '/c/server.json' "
                     "alert capacity --scheduled # torvex-capacity-v1\n");
}

TEST_F(CronPlanTest, RefusalsAndTimer) {
  WriteScript("| tr a-z A-Z");
  base::Error err = Ensure(base::Background(), "/s/a", "/c/b", host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "capacity crontab verification failed");

  std::ofstream(host_.timer_file) << "[Timer]\n";
  base::Result<std::optional<Plan>> plan = Prepare(base::Background(), "/s/a", "/c/b", false, host_);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->has_value());
  std::filesystem::remove(host_.timer_file);
  std::filesystem::create_directory(host_.timer_file);
  plan = Prepare(base::Background(), "/s/a", "/c/b", false, host_);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->has_value()) << "a directory is not a timer";

  Host none{dir_ + "/nowhere", host_.timer_file};
  plan = Prepare(base::Background(), "/s/a", "/c/b", false, none);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text().rfind(
                "capacity scheduler requires crontab (install and enable cron/crond): ", 0),
            0u);
  plan = Prepare(base::Background(), "/s/a", "c/b", false, host_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "invalid capacity cron path");
}

TEST_F(CronPlanTest, ReadFailureOtherThanNoCrontab) {
  std::ofstream(dir_ + "/bin/crontab") << "#!/bin/sh\necho 'cron: spool broken' >&2\nexit 1\n";
  base::Result<std::string> got = read(base::Background(), dir_ + "/bin/crontab");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "crontab: exit status 1: cron: spool broken");
}

}  // namespace
}  // namespace torvex::serverinstall::cronjob
