/*
 * Runs ParseMailbox over two tables, one of texts it must accept with the name and address
 * expected, one of texts it must refuse. The accepted forms cover bare and bracketed addresses,
 * quoting, comments and folding. Each case runs under SCOPED_TRACE, so a failure shows the text it
 * came from.
 */
#include "base/mailbox.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

// The address is compared in its decoded form: quotes around a local part are gone and "\"" has
// become a plain quote.
TEST(Mailbox, ParsesTheForms) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  } cases[] = {
      {"ops@example.org", "", "ops@example.org"},
      {"first.last+tag@mail.example.org", "", "first.last+tag@mail.example.org"},
      {"  ops@example.org  ", "", "ops@example.org"},
      {"Ops Team <ops@example.org>", "Ops Team", "ops@example.org"},
      {"\"Ops, Team\" <ops@example.org>", "Ops, Team", "ops@example.org"},
      {"<ops@example.org>", "", "ops@example.org"},
      {"ops@example.org (night shift)", "", "ops@example.org"},
      {"(a (nested) comment) ops@example.org", "", "ops@example.org"},
      {"\"ops desk\"@example.org", "", "ops desk@example.org"},
      {"\"a\\\"b\"@example.org", "", "a\"b@example.org"},
      {"ops@[192.0.2.1]", "", "ops@[192.0.2.1]"},
      {"Ops\r\n <ops@example.org>", "Ops", "ops@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Mailbox> m = ParseMailbox(c.text);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->address, c.address);
  }
}

TEST(Mailbox, RefusesWhatIsNotOneMailbox) {
  // Several entries begin with a valid address and fail on what follows it: a second mailbox, a
  // bare line break, an open comment, a stray ">". The one with \xc3\xa9 fails because atoms are
  // ASCII only.
  for (const char* text : {"",
                           "ops",
                           "ops@",
                           "@example.org",
                           "ops@@example.org",
                           "a@b, c@d",
                           "ops.@example.org",
                           ".ops@example.org",
                           "o..ps@example.org",
                           "ops@example..org",
                           "Ops <ops@example.org",
                           "Ops ops@example.org",
                           "ops@example.org\r\n",
                           "ops@example.org\nx",
                           "\"unterminated@example.org",
                           "ops@example.org (open",
                           "op s@example.org",
                           "ops@exa mple.org",
                           "ops@[1.2.3.4",
                           "\xc3\xa9@example.org",
                           "ops@example.org>"}) {
    SCOPED_TRACE(text);
    Result<Mailbox> m = ParseMailbox(text);
    ASSERT_FALSE(m) << m->address;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(m.error().text().rfind("mailbox: ", 0), 0u) << m.error().text();
  }
}

}  // namespace
}  // namespace torvex::base
