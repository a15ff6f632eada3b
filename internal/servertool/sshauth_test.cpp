// The login helper over a socket pair standing in for descriptor 3. Answers
// checked against a real store run end to end (tests/tunnel_login_e2e_test.cpp).
#include "internal/servertool/sshauth.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/files.hpp"

namespace torvex::servertool {
namespace {

// What the helper produces when its random source yields nothing but 0x07 bytes, as the one in
// Helper does. The text is 73 bytes long, and the line feed is the 74th.
constexpr std::string_view kChallenge =
    "Torvex authentication nonce: BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc:\n";
constexpr std::string_view kCode = "ABCDEFGH-ABCDEFGHIJKLMNOP";

// The -1 is none of the statuses the tests expect, so a run that did not happen shows up.
struct HelperRun {
  int status = -1;
  std::string back;  // what the helper wrote on descriptor 3
  std::string err;
};

// RunSSHAuth with `input` waiting on the back channel, its end of input
// after it, and a configuration path that does not exist.
HelperRun Helper(const std::vector<std::string>& args, std::string_view input = "") {
  // Everything happens in one thread: the input is written before the helper starts and its output
  // is read after it ends. Both must therefore fit into the socket's buffers, which holds for
  // inputs of about a kilobyte.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // WriteAll returns an error, so false means that the input was written.
  EXPECT_FALSE(base::WriteAll(sv[0], input));
  ::shutdown(sv[0], SHUT_WR);
  std::ostringstream err;
  sshAuthSeams seams;
  // Opening the store has to fail, which turns status 75 into a sign that the earlier checks of a
  // response were passed.
  seams.config_path = "/nonexistent/server.json";
  // Fixed bytes make the challenge predictable, so the tests can compare it as a whole.
  seams.random = [](std::size_t n) -> base::Result<std::string> { return std::string(n, '\x07'); };
  HelperRun r;
  r.status = RunSSHAuth(args, sv[1], err, seams);
  ::close(sv[1]);
  // The helper's end is closed by now, so reading reaches end of input instead of waiting for
  // more. A failed read gives a text that matches no expected answer.
  r.back = base::ReadAll(sv[0], 1 << 16).value_or("<read failed>");
  ::close(sv[0]);
  r.err = err.str();
  return r;
}

// Uses the accepted account, so the service alone decides what runs.
std::vector<std::string> As(std::string_view service) {
  return {"-s", std::string(service), "_torvex-tunnel", "torvex-tunnel"};
}

// Frames the two fields as the caller would, a zero byte after each. The zeros are pushed as
// characters because a string literal would end at them.
std::string Response(std::string_view challenge, std::string_view answer) {
  std::string out(challenge);
  out.push_back('\0');
  out.append(answer);
  out.push_back('\0');
  return out;
}

TEST(BSDAuthInvocation, Table) {
  using V = std::vector<std::string>;
  // A row with an error text expects a refusal with exactly that text and its other fields are
  // ignored; an empty one expects success. The "--" row shows that words after the separator are
  // taken as they stand, so "-s" becomes a user name.
  const struct {
    V args;
    std::string service, user, cls, error;
  } cases[] = {
      {{"-v", "a=b", "-s", "challenge", "--", "_torvex-tunnel", "torvex-tunnel"},
       "challenge",
       "_torvex-tunnel",
       "torvex-tunnel",
       ""},
      {{"u", "c"}, "login", "u", "c", ""},
      {{"-s", "a", "-s", "response", "u", "c"}, "response", "u", "c", ""},
      {{"--", "-s", "c"}, "login", "-s", "c", ""},
      {{"-s", "x", "", "c"}, "x", "", "c", ""},  // an empty word ends the options
      {{"-s", "_torvex-tunnel", "torvex-tunnel"},
       "",
       "",
       "",
       "BSD Auth requires username and class"},
      {{"-s"}, "", "", "", "incomplete BSD Auth option"},
      {{"-x", "y", "u", "c"}, "", "", "", "unknown BSD Auth option"},
      {{"-sx", "y", "u", "c"}, "", "", "", "unknown BSD Auth option"},
      {{"-v", "novalue", "u", "c"}, "", "", "", "invalid BSD Auth variable"},
      {{"u"}, "", "", "", "BSD Auth requires username and class"},
      {{"u", "c", "extra"}, "", "", "", "BSD Auth requires username and class"},
      {{}, "", "", "", "BSD Auth requires username and class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Result<bsdAuthInvocation> got = parseBSDAuthInvocation(c.args);
    // A refused parse holds no invocation, so the comparison further down must be skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (bsdAuthInvocation{c.service, c.user, c.cls}));
  }
}

TEST(RunSSHAuth, StatusesAndLines) {
  // The doubled backslash stands for the two characters the helper sends in place of the
  // challenge's line feed; the line feed after it is a real one.
  const std::string challenge_lines =
      "value challenge Torvex authentication nonce: "
      "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc:\\n\nreject challenge\n";
  // The numbers are the sysexits values: 69 for an account that is not served, 64 for wrong usage,
  // 0 for a finished run. In the row without a user, "_torvex-tunnel" is taken as the value of -s
  // and one word is left, which fails in the parser and hence gives 64.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string back;
  } cases[] = {
      {{"-v", "a=b", "-s", "challenge", "--", "_torvex-tunnel", "torvex-tunnel"},
       0,
       challenge_lines},
      {{"-v", "a=b", "-s", "challenge", "--", "_torvex-tunnel", "staff"}, 69, "reject\n"},
      {{"-s", "challenge", "root", "torvex-tunnel"}, 69, "reject\n"},
      // The account is judged before the service.
      {{"-s", "bogus", "root", "torvex-tunnel"}, 69, "reject\n"},
      {{"-s", "_torvex-tunnel", "torvex-tunnel"}, 64, "reject\n"},
      {{"_torvex-tunnel", "torvex-tunnel"}, 64, "reject\n"},  // service "login"
      {{"-s", "bogus", "_torvex-tunnel", "torvex-tunnel"}, 64, "reject\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    HelperRun r = Helper(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.back, c.back);
    // Refusals of this kind stay silent on the error stream; the message is reserved for a store
    // that cannot be opened.
    EXPECT_EQ(r.err, "");
  }
}

TEST(RunSSHAuth, ChallengeWithoutRandomnessIsTemporary) {
  // Helper cannot be used here because its random source works. No input is written, since making
  // a challenge does not read the back channel.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  sshAuthSeams seams;
  seams.random = [](std::size_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("no entropy"));
  };
  std::ostringstream err;
  // 75 is the temporary failure of sysexits. The caller still gets a complete reject line and no
  // part of a challenge.
  EXPECT_EQ(RunSSHAuth(As("challenge"), sv[1], err, seams), 75);
  ::close(sv[1]);
  EXPECT_EQ(base::ReadAll(sv[0], 100).value_or(""), "reject\n");
  ::close(sv[0]);
}

// Framing is judged before the store is opened: these are refusals (0);
// the store of this fixture cannot be opened, so reaching it is 75.
TEST(RunSSHAuth, ResponseFraming) {
  // Exactly the limit of one field; the rows that append "A" are one byte over it. With the 74
  // byte challenge and two zeros the longer answer makes 1101 bytes, well below the total of 2048,
  // so it is the field limit that refuses it.
  const std::string field(1024, 'A');
  // The answer starting with TORVEX-R1. also ends in 75: its form is not judged until the store is
  // open. The row cut to 73 bytes drops the challenge's line feed and shows that the form check
  // accepts it without one.
  const struct {
    std::string name;
    std::string input;
    int status;
  } cases[] = {
      {"code", Response(kChallenge, kCode), 75},
      {"challenge without its line feed", Response(kChallenge.substr(0, 73), kCode), 75},
      {"answer of 1024 bytes", Response(kChallenge, field), 75},
      {"malformed reconnect answer", Response(kChallenge, "TORVEX-R1.x"), 75},
      {"answer of 1025 bytes", Response(kChallenge, field + "A"), 0},
      {"challenge of 1025 bytes", Response(field + "A", kCode), 0},
      {"a byte after the second zero", Response(kChallenge, kCode) + "x", 0},
      {"no second zero", std::string(kChallenge) + '\0' + std::string(kCode), 0},
      {"no zero", std::string(kChallenge), 0},
      {"nothing", "", 0},
      // Not a challenge this helper made: refused before any code is tried.
      {"challenge without marker", Response("Password:", kCode), 0},
      {"challenge with a foreign prefix", Response("Hi " + std::string(kChallenge), kCode), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun r = Helper(As("response"), c.input);
    EXPECT_EQ(r.status, c.status);
    // The line is the same in all rows, so the status and the error text are what tell the two
    // kinds of refusal apart.
    EXPECT_EQ(r.back, "reject\n");
    EXPECT_EQ(r.err, c.status == 75 ? "torvex SSH authentication unavailable\n" : "");
  }
}

// A stream socket may deliver any part of the input per read, so the reader has to keep collecting
// until the framing is complete.
TEST(ReadBSDResponse, FieldsArriveInPieces) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string input = Response(kChallenge, kCode);
  // Writes one byte at a time while the reader is already running.
  std::jthread writer([&] {
    for (char c : input) (void)base::WriteAll(sv[0], std::string_view(&c, 1));
  });
  // The writing end is still open when this returns, so the reader stops at the second zero and
  // does not wait for end of input.
  base::Result<bsdResponse> got = readBSDResponse(sv[1]);
  // Joined before the descriptors are closed, or the thread could write to a closed one.
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->challenge, kChallenge);
  EXPECT_EQ(got->answer, kCode);
}

TEST(ReadBSDResponse, EmptyFieldsAndTheError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The length is given explicitly, because a view built from the bare literal would end at its
  // first zero and be empty.
  ASSERT_FALSE(base::WriteAll(sv[0], std::string_view("\0\0", 2)));
  base::Result<bsdResponse> got = readBSDResponse(sv[1]);
  // Empty fields are valid framing; refusing an empty challenge is left to the caller.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->challenge, "");
  EXPECT_EQ(got->answer, "");
  ::shutdown(sv[0], SHUT_WR);
  // The first call consumed both bytes and the writing end is shut down, so this read returns 0 at
  // once, which is input ending early.
  EXPECT_EQ(readBSDResponse(sv[1]).error().text(), "invalid BSD Auth response");
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace torvex::servertool
