/*
 * Runs a command as a writer of the storage gate and turns the outcome into an exit status. The
 * fence is read inside the gate and under the same root, so the command starts only after both
 * have let it pass. An error from the gate replaces the command's own status.
 */
#include "internal/servertool/capacity_write_gate.hpp"

#include <chrono>

#include "base/context.hpp"
#include "base/sysexits.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

int runConfiguredCapacityWriter(std::string_view config_path, std::ostream& err,
                                const std::function<int()>& command, bool tell_completion) {
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, 0);
  if (!config) {
    talk::WriteDiagnostic(err, "capacity gate config", config.error());
    return base::kExitConfig;
  }
  return runCapacityWriter(err, command, *config, tell_completion);
}

int runCapacityWriter(std::ostream& err, const std::function<int()>& command,
                      const serverconfig::Config& config, bool tell_completion) {
  // The command receives no context, so the 15 seconds bound the gate's own work and do not
  // interrupt a running command.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
  int status = base::kExitTempFail;
  bool ran = false;
  const std::string& activation_root = config.Activation.Root;
  // An empty or relative activation root, such as "relative/act", is passed over for config.Root.
  std::string root =
      !activation_root.empty() && activation_root.front() == '/' ? activation_root : config.Root;
  storagewatch::Gate gate{root};
  base::Error gate_err = gate.WithWriter(ctx, [&]() -> base::Error {
    auto [held, fence_err] = repoworker::ArchiveAdmissionFence{root}.Held();
    if (fence_err) return fence_err;
    if (held) return repoworker::ErrArchiveReadOnly;
    status = command();
    // Set after the command returns, so it separates a refusal before the work from a failed
    // completion after it.
    ran = true;
    return {};
  });
  cancel();
  if (gate_err) {
    if (ran && tell_completion) {
      err << "server capacity write stop: " << gate_err.text()
          << " (the command completed with status " << status << ")\n";
      err.flush();
      return base::kExitTempFail;
    }
    talk::WriteDiagnostic(err, "server capacity write stop", gate_err);
    return base::kExitTempFail;
  }
  return status;
}

}  // namespace torvex::servertool
