// The bootstrap entry with stand-ins for its two children.
#include "internal/servertool/bootstrap_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.hpp"
#include "pkg/serverconfig/testing.hpp"

namespace torvex::servertool {
namespace {

// Both children are replaced by shell scripts that append their arguments, one environment
// variable and their standard input to a shared trace file, so a test can tell which child ran, in
// which order and on what input.
class BootstrapEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programs_.onboard = dir_.path() + "/onboard";
    programs_.mail = dir_.path() + "/mail";
    // The admission answers on the entry's output; the mail pass writes a
    // result and a relay's reply that must reach no one.
    Script(programs_.onboard,
           "echo \"onboard $* $SSH_CONNECTION $(cat)\" >> " + Trace() +
               "\necho answer\necho onboard-diag >&2\nexit ${ONBOARD_STATUS:-0}\n");
    // The result and the reply are fixed texts, so a test that compares the client's output and
    // error streams in full fails as soon as either one leaks.
    Script(programs_.mail, "echo \"mail $* $SSH_CONNECTION $(cat)\" >> " + Trace() +
                               "\necho '{\"status\":\"queued\"}'\n"
                               "echo '550 <someone@example.org> refused' >&2\n"
                               "exit ${MAIL_STATUS:-0}\n");
  }

  // Mode 0755 lets the entry execute the script by its path, and the interpreter line is added
  // here so that a body holds commands only.
  void Script(const std::string& path, const std::string& body) {
    serverconfig::testing::WriteFile(path, "#!/bin/sh\n" + body, 0755);
  }
  std::string Trace() const { return dir_.path() + "/trace"; }
  std::string Read(const std::string& path) const { return serverconfig::testing::ReadFile(path); }

  struct Run {
    int status;
    std::string out, err, trace;
  };
  // Runs the entry once on regular files, which take output of any length without a reader at the
  // other end, and collects the exit status with the text of both streams and the trace.
  Run Start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    const std::string in = dir_.path() + "/in", out = dir_.path() + "/out", err = dir_.path() + "/err";
    serverconfig::testing::WriteFile(in, "request");
    const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The scripts call cat by its bare name, and what is passed here is their whole environment,
    // so a search path has to be in it.
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("SSH_CONNECTION=192.0.2.7 5 192.0.2.1 22");
    const int status = RunBootstrapEntry(args, entryStreams{in_fd, out_fd, err_fd}, env, programs_);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    // The trace is read before it is removed. The scripts append, so a trace left behind would
    // show the lines of one case in the next.
    Run r{status, Read(out), Read(err), Read(Trace())};
    ::unlink(Trace().c_str());
    return r;
  }

  serverconfig::testing::TempDir dir_;
  bootstrapPrograms programs_;
};

TEST_F(BootstrapEntryTest, AdmissionThenOneMailPassWithTheWholeEnvironment) {
  Run r = Start({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "answer\n");  // the mail result never reaches the client
  EXPECT_EQ(r.err, "onboard-diag\n");
  // The admission consumed "request", so cat in the mail script found nothing and its line ends in
  // a blank.
  EXPECT_EQ(r.trace,
            "onboard take 192.0.2.7 5 192.0.2.1 22 request\nmail send 192.0.2.7 5 192.0.2.1 22 \n");
}

// A child's own status appears only in the message: 65 from the admission and 69 from the mail
// pass both become 75. Unwanted arguments give 64 before either child starts.
TEST_F(BootstrapEntryTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string err;
    bool mail_ran;
  } cases[] = {
      {{"x"}, "", 64, "torvex-bootstrap-entry: arguments are not accepted\n", false},
      {{}, "ONBOARD_STATUS=65", 75,
       "onboard-diag\ntorvex-bootstrap-entry onboard: exit status 65\n", false},
      // The pass's own diagnostic (a relay reply quoting a recipient) is
      // dropped; the entry's line remains.
      {{}, "MAIL_STATUS=69", 75, "onboard-diag\ntorvex-bootstrap-entry mail: exit status 69\n",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    Run r = Start(c.args, env);
    EXPECT_EQ(r.status, c.status) << c.env;
    EXPECT_EQ(r.err, c.err);
    // The trace shows that a failed admission stops the entry before the mail pass, which the exit
    // status alone could not tell.
    EXPECT_EQ(r.trace.find("mail send") != std::string::npos, c.mail_ran) << r.trace;
  }
  // A program that cannot be started is reported like a failed one. The test fixes just the start
  // of the message, and the empty trace shows that the mail pass was skipped too.
  programs_.onboard = dir_.path() + "/missing";
  Run missing = Start({});
  EXPECT_EQ(missing.status, 75);
  EXPECT_TRUE(missing.err.starts_with("torvex-bootstrap-entry onboard: ")) << missing.err;
  EXPECT_EQ(missing.trace, "");
}

}  // namespace
}  // namespace torvex::servertool
