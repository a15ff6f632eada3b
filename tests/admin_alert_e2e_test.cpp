// alert publish of torvex-admin against a real service repository, inside
// the storage write gate as the operator runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/alertchannel/snapshot.hpp"
#include "tests/harness/admin_harness.hpp"

namespace torvex::e2e {
namespace {

// Runs the admin program's alert publish and its argument handling, and checks the outcome in a
// real service repository. Publish goes through the harness's Admin, while Look reads the
// repository with svnlook, independently of the program under test. The tests note the youngest
// revision first and compare it afterwards: a changed alert adds a single commit, a repeated or
// refused one none. The last test skips Publish and starts the program directly, to control its
// whole command line.
class AdminAlertE2E : public AdminE2E {
 protected:
  Outcome Publish(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"alert", "publish"};
    command.insert(command.end(), args.begin(), args.end());
    return Admin(command);
  }
  std::string Look(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    // svnlook wants the repository after its subcommand, so the path goes in second: {"youngest"}
    // becomes youngest <repository>. `args` must not be empty.
    all.insert(all.begin() + 1, dir_ + "/svc-repo");
    return Tool("svnlook", all);
  }
};

TEST_F(AdminAlertE2E, PublishesOneIncidentOnceInsideTheGate) {
  const std::string head = Look({"youngest"});
  const std::vector<std::string> incident = {"--realm", kRealm, "--key", "ops.maintenance",
                                             "--text", "Planned maintenance tonight"};
  Outcome first = Publish(incident);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "alert active (changed=true)\n");
  const std::string rev = Look({"youngest"});
  // svnlook ends its answer with a newline; stol stops at it, but the -r argument below needs it
  // cut off.
  EXPECT_EQ(std::stol(rev), std::stol(head) + 1);
  const std::string realm_dir = "alerts/" + std::string(kRealm) + "/";
  // Both directories appear as added together with the file, so the first alert creates its
  // parents in the same commit.
  EXPECT_EQ(Look({"changed", "-r", rev.substr(0, rev.size() - 1)}),
            "A   alerts/\nA   " + realm_dir + "\nA   " + realm_dir + "snapshot.json\n");
  base::Result<alertchannel::Snapshot> snapshot =
      alertchannel::Decode(Look({"cat", realm_dir + "snapshot.json"}), kRealm);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->generation, 2);
  // No --severity was given, so this is the default.
  EXPECT_EQ(snapshot->incidents.at(0).severity, "warning");

  Outcome again = Publish(incident);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "alert active (changed=false)\n");
  // Repeating an active incident succeeds but must not commit, or a publisher run again and again
  // would grow the repository.
  EXPECT_EQ(Look({"youngest"}), rev);

  // The same realm, key and text with --resolve added; the key has to be that of an active
  // incident, as the refusal of an unknown one in the next test shows.
  std::vector<std::string> resolve = incident;
  resolve.push_back("--resolve");
  Outcome resolved = Publish(resolve);
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_EQ(resolved.out, "alert resolved (changed=true)\n");
}

TEST_F(AdminAlertE2E, RefusalsOfThePublication) {
  // Just the start of each message is compared, since the end may hold a path or a system error.
  // Malformed arguments end with 64, while an unknown incident or a bad severity ends with 70.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {{"--realm", kRealm, "--key", "gone", "--text", "x", "--resolve"}, 70,
       "alert publish: cannot resolve unknown incident"},
      {{"--realm", kRealm, "--key", "k", "--text", "x", "--severity", "fatal"}, 70,
       "alert publish: invalid alert severity"},
      {{"--realm", "realm-one", "--key", "k", "--text", "x"}, 64,
       "usage: torvex-admin [-config path] alert publish --realm UUID --key KEY --text MESSAGE\n"},
      {{"--realm", kRealm, "--key", "k"}, 64,
       "usage: torvex-admin [-config path] alert publish --realm UUID --key KEY --text MESSAGE "
       "[--severity warning] [--resolve]\n"},
      {{"--realm", "aaaaaaaa-bbbb-4ccc-8ddd-000000000000", "--key", "k", "--text", "x"}, 64,
       "alert recipient realm: stat "},
  };
  const std::string head = Look({"youngest"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_start);
    Outcome run = Publish(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // `head` was read before the loop, so a commit by any of the cases would show here.
  EXPECT_EQ(Look({"youngest"}), head);

  SetGatePhase("held");
  // The arguments are well formed, so the refusal comes from the gate's phase alone.
  Outcome held = Publish({"--realm", kRealm, "--key", "k", "--text", "x"});
  EXPECT_EQ(held.status, 75);
  EXPECT_EQ(held.err, "server capacity write stop: server writes are held for storage recovery\n");
  EXPECT_EQ(Look({"youngest"}), head);
}

TEST_F(AdminAlertE2E, TheProgramsFront) {
  // Shows the order of the checks: wrong usage ends with 64 before the configuration is opened. A
  // client id of x gets as far as the configuration and fails there with 78, so the id's form is
  // not what stops it.
  const struct {
    std::vector<std::string> argv;  // after the program name
    int status;
    std::string err_start;
  } cases[] = {
      {{}, 64, "usage: torvex-admin [-config path] ticket create|resend|revoke|list | share"},
      {{"-config"}, 64, "usage: torvex-admin [-config path] ticket create"},
      {{"-config", "etc/server.json", "alert", "publish"},
       64,
       "torvex-admin: -config path must be absolute\n"},
      {{"-config", "/etc/torvex/server.json", "version"}, 64, "usage: torvex-admin"},
      {{"-config", "/etc/torvex/server.json", "version", "x"},
       64,
       "torvex-admin: unsupported command\n"},
      {{"alert", "nothing"}, 64, "torvex-admin: unsupported command\n"},
      {{"version", "--nope"}, 64, "flag provided but not defined: -nope\n"},
      {{"-config", "/etc/torvex/server.json", "ticket", "list", "x"},
       64,
       "usage: torvex-admin [-config path] ticket list\n"},
      {{"-config", "/etc/torvex/server.json", "client", "revoke", "--nope"},
       64,
       "flag provided but not defined: -nope\nusage: torvex-admin [-config path] client revoke "
       "--client-id UUID [--reason text]\n"},
      {{"-config", "/etc/torvex/server.json", "client", "revoke", "--client-id", "x"},
       78,
       "torvex-admin config: lstat "},
      {{"-config", "/etc/torvex/server.json", "ticket", "create", "--ttl", "1h", "a@example.org"},
       64,
       "usage: torvex-admin [-config path] ticket create <e-mail> [--ttl 24h]"},
      {{"-config", "/etc/torvex/server.json", "demo", "reap"}, 78, "torvex-admin demo reap config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_start);
    // Started without the harness's own arguments, so -config can be missing, relative or without
    // a value; the empty case runs the bare program.
    std::vector<std::string> argv = {TORVEX_ADMIN_PATH};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    Outcome run = RunInNamespace(argv);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
  }
}

}  // namespace
}  // namespace torvex::e2e
