/*
 * Runs two programs in turn for a bootstrap connection: onboarding on the caller's streams, then a
 * mail pass cut off from them. Both get the given environment. The process restricts itself before
 * starting either, and the first failure ends the run with an exit code and one diagnostic line.
 */
#include "internal/servertool/bootstrap_entry.hpp"

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/sysexits.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// A failed write is ignored, as there is no other place to report it.
void Diagnose(int fd, std::string_view label, const base::Error& err) {
  (void)base::WriteAll(fd, talk::DiagnosticLine(label, err));
}

// The child's failure to start or its exit status as an error.
base::Error Run(const base::Command& cmd) {
  // The background context sets no time limit, so this waits until the child ends.
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  if (!r) return r.error();
  return base::ExitError(r->state);
}

}  // namespace

int RunBootstrapEntry(const std::vector<std::string>& args, const entryStreams& streams,
                      const std::vector<std::string>& environment,
                      const bootstrapPrograms& programs) {
  if (!args.empty()) {
    (void)base::WriteAll(streams.err, "torvex-bootstrap-entry: arguments are not accepted\n");
    return base::kExitUsage;
  }
  // Has to come before the first child, as it sets the promises for this process and for its
  // children. If it fails, nothing is run.
  if (base::Error err = obsandbox::PledgeForExec(kBootstrapPromises, kBootstrapChildPromises)) {
    Diagnose(streams.err, "torvex-bootstrap-entry sandbox", err);
    return base::kExitSoftware;
  }

  base::Command onboard;
  onboard.path = programs.onboard;
  onboard.args = {"take"};
  onboard.env = environment;
  onboard.stdin_from = base::Input::FromFd(streams.in);
  onboard.stdout_to = base::Output::ToFd(streams.out);
  onboard.stderr_to = base::Output::ToFd(streams.err);
  // Mail is sent only after onboarding succeeded.
  if (base::Error err = Run(onboard)) {
    Diagnose(streams.err, "torvex-bootstrap-entry onboard", err);
    return base::kExitTempFail;
  }

  // The pass may send someone else's mail, and relay replies quote
  // recipients: nothing of it reaches this anonymous client but our own line.
  base::Command mail;
  mail.path = programs.mail;
  mail.args = {"send"};
  mail.env = environment;
  mail.stdin_from = base::Input::Null();
  mail.stdout_to = base::Output::Discard();
  mail.stderr_to = base::Output::Discard();
  // A mail failure also gives kExitTempFail, although onboarding is already done by then.
  if (base::Error err = Run(mail)) {
    Diagnose(streams.err, "torvex-bootstrap-entry mail", err);
    return base::kExitTempFail;
  }
  return base::kExitOK;
}

}  // namespace torvex::servertool
