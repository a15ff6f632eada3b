/*
 * Checks level parsing, start-up from the environment, and the exact lines a logger writes. The
 * fixture resets the process-wide level and prefix around each test and installs an output that
 * collects lines in memory. Level words run as a parameterized suite on the same fixture, and the
 * environment tests mostly use a map-backed lookup in place of the real environment.
 */
#include "pkg/talk/talk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/quote.hpp"

namespace torvex::talk {
namespace {

// The settings are process-wide: every test starts from the program-start
// state and captures the lines instead of writing to standard error.
class TalkTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kLevelInfo);
    SetPrefix("");
    // The view is copied into a string because it points at a line that Log destroys when it
    // returns.
    SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The installed output captures this fixture, so it must be gone before the fixture is
    // destroyed.
    SetOutput(nullptr);
    SetLevel(kLevelInfo);
    SetPrefix("");
  }

  std::vector<std::string> lines_;
};

struct LevelCase {
  std::string text;
  std::int32_t level;
};

// Test output names the case by its text, quoted, not by its bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << base::quote(c.text); }

// TalkTest brings the reset of the settings, WithParamInterface brings GetParam;
// testing::TestWithParam would add a second testing::Test base.
class SetLevelStringTest : public TalkTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(SetLevelStringTest, SetsLevel) {
  // Start away from both the expected level and info, so that neither
  // "unchanged" nor "always info" can pass.
  for (std::int32_t before : {kLevelOff, kLevelTrace}) {
    SetLevel(before);
    SetLevelString(GetParam().text);
    EXPECT_EQ(Level(), GetParam().level) << "from " << before;
  }
}

// The mixed-case entries check that the text is lowered before the table is searched.
INSTANTIATE_TEST_SUITE_P(
    Words, SetLevelStringTest,
    testing::Values(LevelCase{"0", 0}, LevelCase{"off", 0}, LevelCase{"silent", 0},
                    LevelCase{"OFF", 0}, LevelCase{"Silent", 0}, LevelCase{"1", 1},
                    LevelCase{"err", 1}, LevelCase{"error", 1}, LevelCase{"ERR", 1},
                    LevelCase{"2", 2}, LevelCase{"warn", 2}, LevelCase{"warning", 2},
                    LevelCase{"Warning", 2}, LevelCase{"WARN", 2}, LevelCase{"3", 3},
                    LevelCase{"info", 3}, LevelCase{"INFO", 3}, LevelCase{"4", 4},
                    LevelCase{"debug", 4}, LevelCase{"DEBUG", 4}, LevelCase{"5", 5},
                    LevelCase{"trace", 5}, LevelCase{"TrAcE", 5}));

// Anything that is not exactly a word of the table gives info.
INSTANTIATE_TEST_SUITE_P(Unknown, SetLevelStringTest,
                         testing::Values(LevelCase{"6", 3}, LevelCase{"-1", 3}, LevelCase{"05", 3},
                                         LevelCase{"verbose", 3}, LevelCase{"debug ", 3},
                                         LevelCase{" debug", 3}, LevelCase{"debug\n", 3},
                                         LevelCase{"", 3}, LevelCase{"warnings", 3},
                                         LevelCase{"e", 3}, LevelCase{std::string("0\0", 2), 3}));

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup stays valid after a temporary passed as
// env is gone.
LookupEnv lookup_in(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST_F(TalkTest, EnvironmentSetsLevelAndPrefix) {
  // The value also goes through case folding, and the blank at the end of the prefix must survive.
  ConfigureFromEnvironment(lookup_in({{"TORVEX_LOG", "DEBUG"}, {"TORVEX_LOG_PREFIX", "w1 "}}));
  EXPECT_EQ(Level(), kLevelDebug);
  EXPECT_EQ(Prefix(), "w1 ");
}

TEST_F(TalkTest, EnvironmentWithoutLevelGivesInfo) {
  // A missing variable and an empty one must act alike. Starting from trace shows that the level
  // is really reset.
  for (const Env& env : {Env{}, Env{{"TORVEX_LOG", ""}}}) {
    SetLevel(kLevelTrace);
    ConfigureFromEnvironment(lookup_in(env));
    EXPECT_EQ(Level(), kLevelInfo);
  }
  // An unknown word takes another path, through SetLevelString, and must raise the level from off
  // to info.
  SetLevel(kLevelOff);
  ConfigureFromEnvironment(lookup_in({{"TORVEX_LOG", "verbose"}}));
  EXPECT_EQ(Level(), kLevelInfo);
}

TEST_F(TalkTest, EmptyOrMissingPrefixKeepsPrefix) {
  ConfigureFromEnvironment(lookup_in({{"TORVEX_LOG_PREFIX", ""}}));
  EXPECT_EQ(Prefix(), "");
  ConfigureFromEnvironment(lookup_in({}));
  EXPECT_EQ(Prefix(), "");
}

TEST_F(TalkTest, ProcessEnvironmentIsTheDefault) {
  // The last argument makes setenv replace a value that the test process may have inherited.
  ASSERT_EQ(setenv("TORVEX_LOG", "Warning", 1), 0);
  ASSERT_EQ(setenv("TORVEX_LOG_PREFIX", "[env] ", 1), 0);
  ConfigureFromEnvironment();
  // The variables are needed only during the call above; clearing them before the checks keeps
  // them from reaching later tests in this process.
  unsetenv("TORVEX_LOG");
  unsetenv("TORVEX_LOG_PREFIX");
  EXPECT_EQ(Level(), kLevelWarning);
  EXPECT_EQ(Prefix(), "[env] ");
}

TEST_F(TalkTest, LevelGatesMessages) {
  SetLevel(kLevelWarning);
  Root().Error("e");
  Root().Warn("w");
  Root().Info("i");
  Root().Debug("d");
  // At warning, the messages at and below that number pass, and info and debug leave no line at
  // all.
  EXPECT_EQ(lines_, (std::vector<std::string>{"error: e\n", "warning: w\n"}));

  lines_.clear();
  SetLevel(kLevelOff);
  Root().Error("e");
  EXPECT_TRUE(lines_.empty());

  SetLevel(kLevelTrace);
  Root().Trace("t");
  EXPECT_EQ(lines_, (std::vector<std::string>{"trace: t\n"}));
}

TEST_F(TalkTest, LineCarriesPrefixScopeAndTags) {
  SetPrefix("torvex-worker[42] ");
  // Tags are written in key order, not in the order they were added, so "at" comes before "repo".
  // Its value is quoted for the blank in it, while r1 stays bare.
  Logger log = Root().Scoped("svn").Scoped("fetch").Tagged("repo", "r1").Tagged("at", "two words");
  log.Info("started");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "torvex-worker[42] info: svn/fetch: started at=\"two words\" repo=r1\n"}));
  // The parent is left as it was.
  EXPECT_EQ(Root().scope(), "");
  EXPECT_TRUE(Root().tags().empty());
}

TEST_F(TalkTest, DefaultOutputIsStandardError) {
  SetOutput(nullptr);
  SetPrefix("p ");
  // The capture redirects descriptor 2 itself, so it also sees the logger's direct write calls,
  // which bypass std::cerr.
  testing::internal::CaptureStderr();
  Root().Warn("to fd 2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "p warning: to fd 2\n");
}

TEST_F(TalkTest, MessageStaysOneLine) {
  // Scope, tag value and message each carry a line break that could start a false line. The scope
  // and the message are escaped in place; the tag value is quoted first because it holds control
  // characters and blanks.
  Root().Scoped("a\nb").Tagged("k", "v\r\nforged: line").Warn("first\nerror: forged");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "warning: a\\nb: first\\nerror: forged k=\"v\\r\\nforged: line\"\n");
}

}  // namespace
}  // namespace torvex::talk
