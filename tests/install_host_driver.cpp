// Runs the installer's host operations for the host tests, inside the
// private mount namespace they set up. Usage:
//   install_host_driver system-tasks <PATH>   first-install system tasks
//   install_host_driver state-dirs <PATH>     the state directory skeleton only
//   install_host_driver cron-ensure <PATH>    the capacity crontab line
//   install_host_driver reload <PATH>         sshd -t, then the unit's reload
//   install_host_driver storage <PATH>        the space check of /var/small/{a,b}
//                                             needing 1 MiB, then 64 MiB
// Prints the progress lines, then "OK" or "ERROR: <text>".
#include <iostream>
#include <sstream>
#include <string>

#include "base/context.hpp"
#include "internal/serverinstall/cronjob/cronjob.hpp"
#include "internal/serverinstall/platform/linux.hpp"
#include "internal/serverinstall/updater/runner.hpp"

using namespace torvex;
using namespace torvex::serverinstall;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: install_host_driver system-tasks|state-dirs|cron-ensure|reload|storage PATH\n";
    return 64;
  }
  const std::string op = argv[1];
  const std::string path_env = argv[2];
  base::Error err;
  if (op == "storage") {
    std::istringstream in;
    updater::Runner runner =
        updater::NewRunner(std::make_shared<config::Config>(), nullptr, nullptr, std::cout, in);
    for (const std::int64_t need : {std::int64_t{1} << 20, std::int64_t{64} << 20}) {
      updater::ConfigMigration m;
      m.Directories = {{"/var/small", "/var/small/a", "_torvex-state", need / 2},
                       {"/var/small", "/var/small/b", "_torvex-links", need / 2}};
      base::Error e = runner.checkStorageCapacity({m});
      std::cout << (e ? "ERROR: " + e.text() : std::string("OK")) << "\n";
    }
    return 0;
  }
  if (op == "cron-ensure") {
    err = cronjob::Ensure(base::Background(), "/usr/local/sbin/torvex-admin",
                          "/etc/torvex/server.json", cronjob::Host{path_env});
  } else {
    base::Result<std::unique_ptr<platform::Backend>> backend =
        platform::New(base::Background(), path_env);
    if (!backend) {
      std::cout << "ERROR: " << backend.error().text() << "\n";
      return 1;
    }
    if (op == "state-dirs") {
      err = (*backend)->ApplyStateDirs("_torvex-state");
    } else if (op == "reload") {
      err = (*backend)->ReloadSSHD();
    } else {
      std::istringstream in;
      updater::Runner runner =
          updater::NewRunner(std::make_shared<config::Config>(), nullptr,
                             std::shared_ptr<platform::Backend>(std::move(*backend)), std::cout, in);
      manifest::Manifest m;
      m.files = {{"a", "{sshd_conf_dir}/torvex.conf", "file", "0644"},
                 {"b", "{libexec_dir}/torvex/corrector", "binary", "4550"}};
      base::Result<state::SystemState> sys = runner.runSystemTasks(m);
      if (sys) {
        std::cout << "BACKUP " << sys->sshd_backup << "\n";
      } else {
        err = sys.error();
      }
    }
  }
  if (err) {
    std::cout << "ERROR: " << err.text() << "\n";
    return 1;
  }
  std::cout << "OK\n";
  return 0;
}
