/*
 * Works out which long-running services an installation leaves on their old program or
 * configuration, and prints how to restart them. The file plan and the storage directories of the
 * configuration migrations each contribute service names; these are put into a fixed order and
 * joined into a hint for the platform. Nothing is restarted here.
 */
#include "internal/serverinstall/updater/resident_services.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

namespace torvex::serverinstall::updater {
namespace {

// Maps the file name of an installed program to the name of its service; the two differ in hyphens
// and underscores.
const std::map<std::string, std::string>& residentServices() {
  static const std::map<std::string, std::string> services = {
      {"torvex-links", "torvex_links"}, {"torvex-public-authority", "torvex_public_authority"}};
  return services;
}

const std::vector<std::string> kRestartOrder = {"torvex_public_authority", "torvex_links"};

// Takes both kinds of slash and drops trailing ones: "/usr/sbin/torvex-links/" gives
// "torvex-links", and a path of slashes alone gives an empty string.
std::string LastElement(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> residentServicesNeedingRestart(const std::vector<FilePlan>& files,
                                                        const std::vector<ConfigMigration>& migrations) {
  // A set, because a service may be named by a migration and by a changed file but must be listed
  // once.
  std::set<std::string> added;
  for (const ConfigMigration& mig : migrations) {
    for (const StorageDirectory& d : mig.Directories) {
      if (d.Owner == "_torvex-links") added.insert("torvex_links");
      if (d.Owner == "_torvex-state") added.insert("torvex_public_authority");
    }
  }
  for (const FilePlan& f : files) {
    // Files with another action leave the running program current, so they ask for no restart.
    if (f.Action != "ADD" && f.Action != "UPDATE") continue;
    auto it = residentServices().find(LastElement(f.Target));
    if (it != residentServices().end()) added.insert(it->second);
  }
  std::vector<std::string> out;
  for (const std::string& s : kRestartOrder) {
    // erase returns 1 for a name that was present, so afterwards the set holds just the names
    // without a place in kRestartOrder; they follow in alphabetical order.
    if (added.erase(s) != 0) out.push_back(s);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

std::string residentRestartHint(const std::string& platform, const std::vector<std::string>& services) {
  const std::string names = fmt::format("{}", fmt::join(services, " "));
  if (platform == "openbsd") return "rcctl restart " + names;
  return "if you run them, restart with your service manager: " + names;
}

void reportResidentServices(std::ostream* out, const std::string& platform,
                            const std::vector<FilePlan>& files,
                            const std::vector<ConfigMigration>& migrations) {
  const std::vector<std::string> services = residentServicesNeedingRestart(files, migrations);
  if (services.empty() || out == nullptr) return;
  *out << "[UP] resident services still running the previous image or configuration: "
       << fmt::format("{}", fmt::join(services, " ")) << "\n";
  *out << "[UP] they keep their startup image, paths and sandbox; restart to finish the upgrade:\n";
  *out << "[UP]     " << residentRestartHint(platform, services) << "\n";
}

}  // namespace torvex::serverinstall::updater
