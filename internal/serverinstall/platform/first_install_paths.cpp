/*
 * Builds the list of paths a first installation may make or re-own, group by group in the order
 * the steps make them. Apart from the state directory rows, the names below each root are written
 * out here again, so a path added to one of those steps must be added here too.
 */
#include "base/path.hpp"
#include "internal/serverinstall/platform/linux.hpp"

namespace torvex::serverinstall::platform {

std::vector<HostPath> LinuxBackend::FirstInstallPaths(const std::string& config_dir,
                                                      const std::string& downloads_root) const {
  std::vector<HostPath> paths;
  // The first entry for a path wins and keeps its tree flag, so a config_dir that is already a
  // state directory is listed once.
  const auto add = [&](const std::string& path, bool tree = false) {
    for (const HostPath& p : paths) {
      if (p.path == path) return;
    }
    paths.push_back({path, tree});
  };
  // Only the paths of the rows are read, so the ids passed do not matter.
  for (const LinuxStateDir& row : linuxStateDirs(0, 0)) add(row.path);
  add(kToolchainLock);
  // A root ApplyPublicDownloads refuses is never made.
  if (base::IsAbsolute(downloads_root) && base::CleanPath(downloads_root) != "/") {
    const std::string root = base::CleanPath(downloads_root);
    for (const char* leaf : {"", "/authority", "/cache", "/intake"}) add(root + leaf);
  }
  for (const char* name : {"/repos", "/results"}) add(std::string(kServerDataRoot) + name);
  for (const char* name : {"/service-repo", "/service-wc"})
    add(std::string(kServerDataRoot) + name, true);
  if (base::IsAbsolute(config_dir)) {
    const std::string conf = base::CleanPath(config_dir);
    add(conf);
    for (const char* name : {"/otp.pepper", "/worker_ed25519", "/worker_ed25519.pub"})
      add(conf + name);
  }
  return paths;
}

}  // namespace torvex::serverinstall::platform
