/*
 * Exercises the contract check against real files in a temporary directory, and the key parser
 * against in-memory streams. The contract tests compare complete lists of findings, so an extra,
 * missing or reordered finding fails them too.
 */
#include "internal/serverinstall/updater/config_contract.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/files.hpp"
#include "base/files_testing.hpp"

namespace torvex::serverinstall::updater {
namespace {

using base::testing::WriteText;

// Each test gets its own temporary directory, which TearDown removes with all its contents.
class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("contract-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  manifest::ConfigContract Contract(const std::string& text) {
    EXPECT_TRUE(WriteText(dir_ + "/install.conf", text));
    manifest::ConfigContract c;
    c.name = "install";
    // The blanks around the path make every test that uses this helper depend on the trimming in
    // checkConfigContract.
    c.path = " " + dir_ + "/install.conf ";
    return c;
  }

  std::string dir_;
};

// Flattens each finding to "SEVERITY key | message", so a whole list can be compared at once and a
// failure prints readably.
std::vector<std::string> Messages(const std::vector<ConfigIssue>& issues) {
  std::vector<std::string> out;
  for (const ConfigIssue& i : issues) out.push_back(i.Severity + " " + i.Key + " | " + i.Message);
  return out;
}

// The contract also lists a required and a recommended key; neither may be reported when the file
// cannot be read.
TEST_F(ContractTest, MissingFileIsTheOnlyFinding) {
  manifest::ConfigContract c;
  c.name = "install";
  c.path = dir_ + "/absent.conf";
  c.required_keys = {"repo.url"};
  c.recommended_keys = {"x"};
  const std::vector<ConfigIssue> issues = checkConfigContract(c);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Severity, "FAIL");
  EXPECT_EQ(issues[0].Config, "install");
  EXPECT_EQ(issues[0].Path, dir_ + "/absent.conf");
  EXPECT_EQ(issues[0].Key, "");
  EXPECT_EQ(issues[0].Message, "config file not readable");
}

TEST_F(ContractTest, KeysBySectionAndDots) {
  struct Case {
    std::string text;
    bool satisfied;
  };
  // The unsatisfied cases are a key in the wrong section, a key that stands before its section
  // line, and a section holding only a comment and a line without "=". The last case shows that
  // carriage returns are trimmed away.
  const Case cases[] = {
      {"[repo]\nurl = x\n", true},
      {"repo.url=x\n", true},
      {"[other]\nRepo.Url = x\n", true},
      {"[ REPO ]\n  URL  =  x  \n", true},
      {"[other]\nurl = x\n", false},
      {"url = x\n[repo]\n", false},
      {"[repo]\n# url = x\nurl\n", false},
      {"[repo]\r\nurl = x\r\n", true},
  };
  for (const Case& c : cases) {
    manifest::ConfigContract contract = Contract(c.text);
    // Mixed case on purpose: it has to match the lower-case keys in the texts, yet appear
    // unchanged in the message.
    contract.required_keys = {"Repo.URL"};
    const std::vector<ConfigIssue> issues = checkConfigContract(contract);
    if (c.satisfied) {
      EXPECT_TRUE(issues.empty()) << c.text;
    } else {
      EXPECT_EQ(Messages(issues),
                std::vector<std::string>{"FAIL Repo.URL | missing required key Repo.URL"})
          << c.text;
    }
  }
}

// Findings follow the contract's lists and the order within each, not the order of keys in the
// file.
TEST_F(ContractTest, FindingsInOrder) {
  manifest::ConfigContract c = Contract(
      "[repo]\nurl = svn://old\nurl = svn://new\ntimeout = 30s\nlegacy = 1\ngone=1\n"
      "[policy]\nconfig_drift = Block\nmode = warn\n");
  c.required_keys = {"repo.url", "repo.channel", "policy.x"};
  c.recommended_keys = {"repo.platform", "repo.timeout"};
  c.deprecated_keys = {"repo.legacy", "repo.absent"};
  c.removed_keys = {"repo.gone"};
  // Only the first and the last row may report. The "policy.mode" row has no old value and is
  // skipped, while "Policy.Mode" finds the same key with its old value "warn".
  c.default_changed = {{"repo.timeout", "30s", "60s"},
                       {"repo.url", "svn://old", "svn://x"},  // the last line won
                       {"policy.config_drift", "block", "warn"},  // letter case counts
                       {"policy.mode", "", "block"},
                       {"Policy.Mode", "warn", "block"}};
  EXPECT_EQ(Messages(checkConfigContract(c)),
            (std::vector<std::string>{
                "FAIL repo.channel | missing required key repo.channel",
                "FAIL policy.x | missing required key policy.x",
                "WARN repo.platform | missing recommended key repo.platform",
                "WARN repo.legacy | deprecated key present repo.legacy",
                "WARN repo.gone | deprecated key present repo.gone",
                "WARN repo.timeout | default changed for repo.timeout from 30s to 60s",
                "WARN Policy.Mode | default changed for Policy.Mode from warn to block",
            }));
}

TEST(ConfigKeysTest, LineLimit) {
  // 65531 letters and the 4 characters of " = v" make 65535, and the line feed brings the line to
  // exactly 65536, the longest allowed. The second line shows that parsing goes on afterwards and
  // needs no final line feed.
  std::istringstream fits(std::string(kMaxConfigLine - 1 - 4, 'k') + " = v\nlast=1");
  base::Result<ConfigKeys> keys = parseConfigKeys(fits);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("last"), "1");

  // The last line may also fill the buffer without a line feed. It has no "=", so it parses to no
  // key.
  std::istringstream final_line(std::string(kMaxConfigLine - 1, 'k'));
  EXPECT_TRUE(parseConfigKeys(final_line));

  // One character more than the buffer can store, so the line feed is never reached and the whole
  // parse fails.
  std::istringstream too_long(std::string(kMaxConfigLine, 'k') + "\nx=1\n");
  EXPECT_FALSE(parseConfigKeys(too_long));
}

TEST(ConfigKeysTest, NormalisedKeysAndValues) {
  // After "[]" the line "=e" yields the empty key; under "[Sec]" it would have become "sec.".
  std::istringstream in("  # c\n\n[Sec]\n A = 1 \nb.C=2=3\n[]\nd = \n=e\n");
  base::Result<ConfigKeys> keys = parseConfigKeys(in);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (ConfigKeys{{"sec.a", "1"}, {"b.c", "2=3"}, {"d", ""}, {"", "e"}}));
  EXPECT_EQ(norm("  Repo.URL \t"), "repo.url");
}

}  // namespace
}  // namespace torvex::serverinstall::updater
