/*
 * Pins the transition rules and the set of terminal states, using literal names so that a changed
 * constant shows up as a failure.
 */
#include "pkg/vadir/v1/state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::vadir::v1 {
namespace {

TEST(CanTransition, Table) {
  struct Case {
    std::string dir, from, to;
    bool allowed;
  };
  // The "weird" rows show that staying put, rejection and cancellation don't depend on the
  // direction, while forward steps do. Other rows try skipping a step, going back, leaving a
  // terminal state and using one direction's step in the other; all of these must be refused.
  const Case cases[] = {
      {"put", "published", "published", true},
      {"put", "published", "rejected", false},
      {"weird", "receiving", "cancelled", true},
      {"weird", "receiving", "rejected", true},
      {"weird", "local", "local", true},
      {"put", "receiving", "committing", false},
      {"put", "receiving", "validating", true},
      {"put", "validating", "committing", true},
      {"put", "committing", "published", true},
      {"put", "validating", "receiving", false},
      {"put", "cancelled", "receiving", false},
      {"get", "verifying", "local", true},
      {"get", "awaiting_confirmation", "materializing", true},
      {"get", "materializing", "verifying", true},
      {"get", "awaiting_confirmation", "local", false},
      {"get", "receiving", "validating", false},
      {"put", "awaiting_confirmation", "materializing", false},
      {"weird", "receiving", "validating", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanTransition(c.dir, c.from, c.to), c.allowed)
        << c.dir << " " << c.from << " -> " << c.to;
  }
}

TEST(Terminal, States) {
  for (const char* s : {"published", "local", "rejected", "cancelled"}) EXPECT_TRUE(Terminal(s));
  // The empty string stands for a name that is no state at all, which must not count as terminal.
  for (const char* s : {"receiving", "validating", "committing", "awaiting_confirmation",
                        "materializing", "verifying", ""}) {
    EXPECT_FALSE(Terminal(s)) << s;
  }
}

}  // namespace
}  // namespace torvex::vadir::v1
