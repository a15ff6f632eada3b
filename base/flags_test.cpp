/*
 * Checks FlagSet through its public interface: flags are defined, an argument vector is parsed,
 * and the stored variables, remaining arguments, error text or usage text are compared with exact
 * expectations. Every test uses MakeSet, which binds four flags to a Values object owned by the
 * test; the set writes through those pointers, so the object has to outlive the set's last parse.
 * Tabs and spaces in the expected usage texts count.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The zeros differ from the defaults 5, 24h and "x" in MakeSet, so a test that reads those
// defaults shows that the set stored them.
struct Values {
  bool v = false;
  std::int64_t n = 0;
  Duration ttl{};
  std::string name;
};

// A set like the operator's commands define.
std::unique_ptr<FlagSet> MakeSet(Values& values) {
  auto fs = std::make_unique<FlagSet>("ticket create");
  fs->bool_var(&values.v, "v", false, "verbose");
  fs->int64_var(&values.n, "n", 5, "count of `items`");
  fs->duration_var(&values.ttl, "ttl", hours(24), "ticket lifetime");
  fs->string_var(&values.name, "name", "x", "the name");
  return fs;
}

TEST(Flags, ParsesArgumentVectors) {
  // Member defaults mirror those in MakeSet and rows are positional, so a row can stop after the
  // last field it changes: `{{"-n", "-5"}, "", false, -5}` still expects 24 hours, "x" and no
  // remaining arguments.
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: success
    bool v = false;
    std::int64_t n = 5;
    Duration ttl = hours(24);
    std::string name = "x";
    std::vector<std::string> rest = {};
  } cases[] = {
      {{}, ""},
      {{"-v", "-n", "7", "rest", "-n", "8"}, "", true, 7, hours(24), "x", {"rest", "-n", "8"}},
      {{"--n=8", "--v=false", "-name="}, "", false, 8, hours(24), ""},
      {{"-name", "", "-ttl", "1h30m"}, "", false, 5, hours(1) + minutes(30), ""},
      {{"-n", "-5"}, "", false, -5},
      {{"-n=0x10"}, "", false, 16},
      {{"-n=0b101"}, "", false, 5},
      {{"-n=017"}, "", false, 15},
      {{"-n=1_000"}, "", false, 1000},
      {{"-n=-9223372036854775808"}, "", false, INT64_MIN},
      {{"-v", "false"}, "", true, 5, hours(24), "x", {"false"}},
      {{"--", "-v"}, "", false, 5, hours(24), "x", {"-v"}},
      {{"-", "-v"}, "", false, 5, hours(24), "x", {"-", "-v"}},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n=_1"}, R"(invalid value "_1" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-ttl", "5"}, R"(invalid value "5" for flag -ttl: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  // Parsing stops at the first non-flag: in `-v -n 7 rest -n 8` n stays 7 and the last three
  // arguments are left over. -9223372036854775808 is the smallest int64 and must parse, while
  // 9223372036854775808 is one above the largest and must be reported as out of range, not as a
  // parse error.
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.argv);
    // Fresh variables and a fresh set keep one row's values out of the next.
    Values values;
    auto fs = MakeSet(values);
    Error err = fs->parse(c.argv);
    EXPECT_EQ(err.text(), c.error) << label;
    // A failing row fixes only the message; what the variables hold after an error is left open.
    if (!c.error.empty()) continue;
    EXPECT_EQ(values.v, c.v) << label;
    EXPECT_EQ(values.n, c.n) << label;
    EXPECT_EQ(values.ttl, c.ttl) << label;
    EXPECT_EQ(values.name, c.name) << label;
    EXPECT_EQ(fs->args(), c.rest) << label;
  }
}

TEST(Flags, TracksWhatWasSet) {
  Values values;
  auto fs = MakeSet(values);
  ASSERT_TRUE(fs->parse({"-n", "5", "--v"}).ok());
  EXPECT_TRUE(fs->parsed());
  EXPECT_TRUE(fs->is_set("n"));  // set to its default is still set
  EXPECT_TRUE(fs->is_set("v"));
  EXPECT_FALSE(fs->is_set("ttl"));
  EXPECT_FALSE(fs->is_set("missing"));

  FlagSet owned("inspect");
  std::string* id = owned.string_flag("operation-id", "", "operation UUID");
  bool* dry = owned.bool_flag("dry-run", false, "measure only");
  ASSERT_TRUE(owned.parse({"--operation-id=abc", "--dry-run"}).ok());
  EXPECT_EQ(*id, "abc");
  EXPECT_TRUE(*dry);
}

TEST(Flags, HelpIsDistinguishable) {
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    Values values;
    auto fs = MakeSet(values);
    Error err = fs->parse({help});
    EXPECT_TRUE(err == ErrHelp) << help << ": " << err.text();
  }
  // A flag of that name is an ordinary flag.
  FlagSet fs("x");
  bool* h = fs.bool_flag("h", false, "host mode");
  EXPECT_TRUE(fs.parse({"-h"}).ok());
  EXPECT_TRUE(*h);
}

TEST(Flags, UsageText) {
  Values values;
  auto fs = MakeSet(values);
  EXPECT_EQ(fs->usage(),
            "Usage of ticket create:\n"
            "  -n items\n"
            "    \tcount of items (default 5)\n"
            "  -name string\n"
            "    \tthe name (default \"x\")\n"
            "  -ttl duration\n"
            "    \tticket lifetime (default 24h0m0s)\n"
            "  -v\tverbose\n");

  FlagSet inspect("inspect");
  inspect.string_flag("operation-id", "", "operation UUID");
  inspect.bool_flag("quiet", true, "say less\nover two lines");
  // The empty string default is left out while the true boolean is shown, and a line break in the
  // usage continues under the same indent.
  EXPECT_EQ(inspect.defaults(),
            "  -operation-id string\n"
            "    \toperation UUID\n"
            "  -quiet\n"
            "    \tsay less\n"
            "    \tover two lines (default true)\n");
}

TEST(Flags, WritesDiagnosticsToOutput) {
  Values values;
  auto fs = MakeSet(values);
  std::string out;
  fs->set_output([&](std::string_view text) { out += text; });
  EXPECT_FALSE(fs->parse({"-bogus"}).ok());
  EXPECT_EQ(out, "flag provided but not defined: -bogus\n" + fs->usage());

  out.clear();
  EXPECT_TRUE(fs->parse({"-help"}) == ErrHelp);
  EXPECT_EQ(out, fs->usage());

  out.clear();
  int custom = 0;
  // With a custom usage function only the message reaches the output; the counter shows that the
  // function ran exactly once.
  fs->set_usage([&] { ++custom; });
  EXPECT_FALSE(fs->parse({"-n"}).ok());
  EXPECT_EQ(out, "flag needs an argument: -n\n");
  EXPECT_EQ(custom, 1);
}

}  // namespace
}  // namespace torvex::base
