// The admission program's command line and what it does before the write
// gate; admissions themselves run end to end (tests/onboard_e2e_test.cpp).
#include "internal/servertool/onboard.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/files.hpp"
#include "internal/servertool/mail_command.hpp"

namespace torvex::servertool {
namespace {

using namespace std::chrono_literals;

// Decodes without error, so a test that sends it sees what happens before or after decoding, not a
// decoding failure.
constexpr std::string_view kRequest =
    R"({"schema":"torvex.onboard-request/v1","email":"ann@example.org",)"
    R"("onboarding_request_id":"1a2b3c4d-0000-4000-8000-00000000000a"})";

// The refused forms cover a relative path, a missing verb, extra arguments, the option after the
// verb and a verb in the wrong case.
TEST(OnboardCommandLine, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // empty: usage
  } cases[] = {
      {{"take"}, "/etc/torvex/server.json"},
      {{"-config", "/srv/server.json", "take"}, "/srv/server.json"},
      {{"-config", "etc/server.json", "take"}, ""},
      {{"-config"}, ""},
      {{"-config", "/srv/server.json"}, ""},
      {{"take", "extra"}, ""},
      {{"take", "-config", "/srv/server.json"}, ""},
      {{}, ""},
      {{"Take"}, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = onboardConfigPath(c.args);
    // A refusal is folded into the empty string. That is unambiguous, because an accepted path
    // begins with '/' and so is never empty.
    EXPECT_EQ(got.value_or(""), c.path) << ::testing::PrintToString(c.args);
  }
}

struct Piped {
  int status;
  std::string out, err;
};

// RunOnboard with `input` on a pipe, left open when `hold` is set.
Piped Onboard(const std::vector<std::string>& args, std::string_view input, bool hold,
              base::Duration limit = kOnboardRequestTime) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The whole input is written before anything reads the pipe, so it must fit the pipe's buffer or
  // this call would block. The requests used here are far below that.
  EXPECT_FALSE(base::WriteAll(fds[1], input));
  // Closing the write end is what gives the reader its end of input. With `hold` set, only the
  // time limit can end the read.
  if (!hold) ::close(fds[1]);
  std::ostringstream out, err;
  const int status = RunOnboard(args, fds[0], out, err, LookupEnv, limit);
  ::close(fds[0]);
  // Closed only after RunOnboard has returned; closing it sooner would end the input and the
  // deadline would no longer be tested.
  if (hold) ::close(fds[1]);
  return {status, out.str(), err.str()};
}

// The configuration file does not exist, so any attempt to load it gives 78. A status of 64 or 65
// therefore proves that the run stopped at an earlier stage.
TEST(RunOnboard, UsageAndRequestComeBeforeAnyConfiguration) {
  const std::vector<std::string> missing = {"-config", "/nonexistent/server.json", "take"};
  // The request is good and the path is relative, so the usage error has to come from the command
  // line alone.
  Piped usage = Onboard({"-config", "server.json", "take"}, kRequest, false);
  EXPECT_EQ(usage.status, 64);
  EXPECT_EQ(usage.err, "usage: torvex-onboard [-config path] take < request.json\n");

  Piped bad = Onboard(missing, R"({"schema":"torvex.onboard-request/v1","realm":1})", false);
  EXPECT_EQ(bad.status, 65);
  EXPECT_TRUE(bad.err.starts_with("torvex-onboard request: decode onboard request: ")) << bad.err;
  EXPECT_EQ(bad.out, "");

  // A client that never ends its input is cut off before the gate.
  Piped held = Onboard(missing, kRequest, true, 100ms);
  // The bytes sent already form a complete request, yet it is refused: the reader waits for the
  // end of input and not for the closing brace.
  EXPECT_EQ(held.status, 65);
  EXPECT_EQ(held.err,
            "torvex-onboard request: read onboard request: context deadline exceeded\n");

  // A good request reaches the gate step, which loads the configuration.
  Piped good = Onboard(missing, kRequest, false);
  // The "capacity gate config" label shows that the gate step itself failed to load the file,
  // before runAdmittedOnboard could report "torvex-onboard config".
  EXPECT_EQ(good.status, 78);
  EXPECT_TRUE(good.err.starts_with("capacity gate config: ")) << good.err;
  EXPECT_EQ(good.out, "");
}

// The option without a verb is a usage error even when its path is absolute. With a verb, the run
// goes on to load the file and the label tells which verb was chosen.
TEST(RunMail, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{}, 64, "usage: torvex-mail [-config path] send|public-loop\n"},
      {{"-config", "rel.json", "send"}, 64, "usage: torvex-mail [-config path] send|public-loop\n"},
      {{"send", "extra"}, 64, "usage: torvex-mail [-config path] send|public-loop\n"},
      {{"-config", "/nonexistent/server.json"}, 64, "usage: "},
      {{"-config", "/nonexistent/server.json", "send"}, 78, "torvex-mail config: "},
      {{"-config", "/nonexistent/server.json", "public-loop"}, 78, "torvex-mail public config: "},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunMail(c.args, out, err), c.status) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(err.str().starts_with(c.err_prefix)) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace torvex::servertool
