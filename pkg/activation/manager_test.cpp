/*
 * Checks how an activation Manager is built from a Config and how ExecRunner reports the commands
 * it runs. The constructor tests start from one accepted Config, change fields on a copy, and
 * compare either the stored settings or the exact error text. Some cases spoil two fields at once,
 * which fixes the order in which the checks run. The ExecRunner test starts real processes, so it
 * needs a POSIX shell at /bin/sh.
 */
#include "pkg/activation/manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvex::activation {
namespace {

// Baseline that the constructors accept. SessionRoot, DataAuthzFile and MobileEntryPath stay
// unset, so the tests that use it unchanged also show that these may be absent. A new mandatory
// setting must be filled in here, or refusal cases could stop on its error instead of their own.
Config Valid() {
  Config c;
  c.Root = "/var/torvex-activation";
  c.ServerDisplayName = "Files of Example";
  c.AuthorizedKeysFile = "/var/torvex-activation/authorized_keys";
  c.AuthzFile = "/var/torvex-activation/authz";
  c.ServiceWorkingCopy = "/var/torvex-activation/service-wc";
  c.ServiceRepository = "/srv/svn/service";
  c.RepositoryName = "service";
  c.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
  c.SVNBinary = "/usr/bin/svn";
  c.SVNServeBinary = "/usr/bin/svnserve";
  return c;
}

// Answers with empty output and no error and starts no process. The test using it needs only an
// object whose identity it can compare afterwards.
class FakeRunner : public CommandRunner {
 public:
  CommandOutput Output(const base::Context&, const std::string&,
                       const std::vector<std::string>&) override {
    return {};
  }
};

TEST(NewTest, KeepsSettingsAndRunner) {
  Config config = Valid();
  // The settings that Valid() leaves out get values here, so the comparison of the whole Config
  // covers them too.
  config.SessionRoot = "/var/torvex-sessions";
  config.DataAuthzFile = "/srv/svn/authz";
  config.MobileEntryPath = "/usr/local/libexec/torvex/torvex-mobile-v1";
  auto runner = std::make_shared<FakeRunner>();
  base::Result<Manager> m = New(runner, config);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->config(), config);
  // Compares shared pointers, so it passes only if the manager keeps this very object.
  EXPECT_EQ(m->runner(), runner);
  EXPECT_FALSE(m->service_working_copy_held());
}

TEST(NewTest, DefaultRunnerAndHeldLock) {
  // A null runner is accepted and replaced by an ExecRunner; the cast below gives null for an
  // unrelated runner type.
  base::Result<Manager> m = NewUnderServiceWorkingCopyLock(nullptr, Valid());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_NE(dynamic_cast<ExecRunner*>(m->runner().get()), nullptr);
  EXPECT_TRUE(m->service_working_copy_held());

  // Entering through the lock variant must not skip validation: a relative Root gives the same
  // message as it does through New.
  Config bad = Valid();
  bad.Root = "relative";
  EXPECT_EQ(NewUnderServiceWorkingCopyLock(nullptr, bad).error().text(),
            "activation root must be absolute");
}

TEST(NewTest, Refusals) {
  // One refusal: apply spoils a valid Config in place, want is the full error text, and name only
  // labels a failed assertion.
  struct Case {
    std::string name;
    std::function<void(Config&)> apply;
    std::string want;
  };
  // An empty display name with an empty root reports the name, and a relative data_authz_file with
  // an empty repository name reports the path. An empty mandatory path counts as not absolute, and
  // so does "./authz". Entry paths are refused for a blank even when they are absolute.
  const Case cases[] = {
      {"display name", [](Config& c) { c.ServerDisplayName = " padded"; },
       "activation server_display_name: must be non-empty and have no surrounding whitespace"},
      {"display name first", [](Config& c) { c.ServerDisplayName.clear(), c.Root.clear(); },
       "activation server_display_name: must be non-empty and have no surrounding whitespace"},
      {"root", [](Config& c) { c.Root.clear(); }, "activation root must be absolute"},
      {"authorized_keys_file", [](Config& c) { c.AuthorizedKeysFile = "keys"; },
       "activation authorized_keys_file must be absolute"},
      {"authz_file", [](Config& c) { c.AuthzFile = "./authz"; },
       "activation authz_file must be absolute"},
      {"service_working_copy", [](Config& c) { c.ServiceWorkingCopy.clear(); },
       "activation service_working_copy must be absolute"},
      {"service_repository", [](Config& c) { c.ServiceRepository = "svn"; },
       "activation service_repository must be absolute"},
      {"client_entry_path", [](Config& c) { c.ClientEntryPath = "torvex-client-entry"; },
       "activation client_entry_path must be absolute"},
      {"svn_binary", [](Config& c) { c.SVNBinary = "svn"; },
       "activation svn_binary must be absolute"},
      {"svnserve_binary", [](Config& c) { c.SVNServeBinary.clear(); },
       "activation svnserve_binary must be absolute"},
      {"session_root", [](Config& c) { c.SessionRoot = "sessions"; },
       "activation session_root must be absolute"},
      {"data_authz_file", [](Config& c) { c.DataAuthzFile = "authz"; },
       "activation data_authz_file must be absolute"},
      {"paths before the name", [](Config& c) { c.DataAuthzFile = "x", c.RepositoryName = ""; },
       "activation data_authz_file must be absolute"},
      {"blank repository name", [](Config& c) { c.RepositoryName = " \t"; },
       "activation repository_name is invalid"},
      {"repository name slash", [](Config& c) { c.RepositoryName = "a/b"; },
       "activation repository_name is invalid"},
      {"repository name colon", [](Config& c) { c.RepositoryName = "a:b"; },
       "activation repository_name is invalid"},
      {"repository name bracket", [](Config& c) { c.RepositoryName = "[a]"; },
       "activation repository_name is invalid"},
      {"repository name LF", [](Config& c) { c.RepositoryName = "a\n"; },
       "activation repository_name is invalid"},
      {"client entry blank", [](Config& c) { c.ClientEntryPath = "/opt/torvex entry"; },
       "activation client_entry_path cannot require shell quoting"},
      {"client entry quote", [](Config& c) { c.ClientEntryPath = "/opt/it's"; },
       "activation client_entry_path cannot require shell quoting"},
      {"client entry double quote", [](Config& c) { c.ClientEntryPath = "/opt/\"x\""; },
       "activation client_entry_path cannot require shell quoting"},
      {"client entry tab", [](Config& c) { c.ClientEntryPath = "/opt/a\tb"; },
       "activation client_entry_path cannot require shell quoting"},
      {"mobile entry relative", [](Config& c) { c.MobileEntryPath = "mobile"; },
       "activation mobile_entry_path must be absolute"},
      {"mobile entry blank", [](Config& c) { c.MobileEntryPath = "/opt/mobile v1"; },
       "activation mobile_entry_path cannot require shell quoting"},
      {"mobile entry CR", [](Config& c) { c.MobileEntryPath = "/opt/mobile\r"; },
       "activation mobile_entry_path cannot require shell quoting"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's damage out of the next.
    Config config = Valid();
    c.apply(config);
    base::Result<Manager> m = New(nullptr, config);
    // A Config that is wrongly accepted ends the test here, because there would be no error to
    // read below. A wrong text is only recorded and the loop goes on.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.want) << c.name;
  }
}

TEST(ExecRunnerTest, CombinesStreamsAndReportsTheExit) {
  ExecRunner runner;
  // The line on stderr falls between two on stdout, so the expected text holds only if both
  // streams are collected in the order they were written.
  CommandOutput ok =
      runner.Output(base::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; echo more"});
  EXPECT_FALSE(ok.error) << ok.error.text();
  EXPECT_EQ(ok.output, "out\nerr\nmore\n");

  // A nonzero exit becomes an error, yet the output collected so far is kept, so callers can quote
  // it in their messages.
  CommandOutput failed = runner.Output(base::Background(), "/bin/sh", {"-c", "echo why; exit 3"});
  EXPECT_EQ(failed.error.text(), "exit status 3");
  EXPECT_EQ(failed.output, "why\n");

  // A program that cannot be started has no exit status, so only the presence of an error is
  // checked.
  CommandOutput missing = runner.Output(base::Background(), "/nonexistent/svn", {});
  EXPECT_TRUE(missing.error);
}

}  // namespace
}  // namespace torvex::activation
