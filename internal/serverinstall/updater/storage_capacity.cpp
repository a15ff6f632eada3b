/*
 * Checks that the volumes chosen for public downloads have enough room, then creates the
 * directories a set of planned migrations asks for. The directory list of each ConfigMigration
 * drives both steps: its sizes become budgets per volume, its paths and owners become directories.
 * Preparation repeats the capacity check itself and creates nothing until every parent has passed.
 * Directories that already exist are compared with the wanted metadata and never altered.
 */
#include "internal/serverinstall/updater/storage_capacity.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/path.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::serverinstall::updater {

// Shared by the whole process, so whoever replaces it must put the default back.
publicshares::storage::capacityProbe storageCapacityProbe = publicshares::storage::probeCapacity;

namespace {

// Creates the directory if it is missing, then holds new and existing ones to the same test.
// Ownership is applied only to a directory made here. The umask matters: 0755 created under umask
// 077 becomes 0700 and is refused.
base::Error PrepareDirectory(const platform::OwnershipManager& owners, const std::string& path,
                             const std::string& owner, mode_t mode) {
  base::Result<platform::Ownership> ids = owners.Resolve(owner, "wheel");
  if (!ids) return ids.error();
  int rc = 0;
  do {
    rc = ::mkdir(path.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (base::Error err = owners.Apply(path, *ids)) return err;
  } else if (errno != EEXIST) {
    return base::Wrapf(base::SystemError("mkdir " + path, errno),
                       "prepare public downloads {} (parent must already exist): {}", path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  base::Result<platform::Ownership> have = owners.Stat(path);
  if (!have) return have.error();
  // Because of lstat, a symbolic link to a directory fails here. The mask 07777 includes the
  // sticky and set-id bits, so 01755 doesn't pass for 0755.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != mode || !(*have == *ids)) {
    return base::Errorf(
        "public download directory {} requires owner={} group=wheel mode={:04o}; refusing to "
        "change existing metadata",
        path, owner, static_cast<unsigned>(mode));
  }
  return {};
}

}  // namespace

base::Error Runner::checkStorageCapacity(const std::vector<ConfigMigration>& migrations) const {
  std::vector<publicshares::storage::Budget> budgets;
  for (const ConfigMigration& m : migrations) {
    for (const StorageDirectory& d : m.Directories) budgets.push_back({d.Path, d.Required});
  }
  // Without directories there is nothing to probe, and no STORAGE line is printed.
  if (budgets.empty()) return {};
  base::Result<std::vector<publicshares::storage::VolumeBudget>> volumes =
      publicshares::storage::inspectBudgets(budgets, storageCapacityProbe);
  if (!volumes) return volumes.error();
  for (const auto& v : *volumes) {
    *Out << "STORAGE filesystem=" << v.Device << " paths=" << fmt::format("{}", fmt::join(v.Paths, ","))
         << " available_bytes=" << v.Available << " required_bytes=" << v.Required
         << " reserve_bytes=" << v.Reserve << "\n";
  }
  // A second loop, so that the figures of every volume are printed before the first shortage ends
  // the check.
  for (const auto& v : *volumes) {
    if (base::Error err = publicshares::storage::CheckSpace(v.Available, v.Required)) {
      return base::Wrapf(err, "select a larger install.public_downloads_dir for {}: {}",
                         fmt::format("{}", fmt::join(v.Paths, ",")));
    }
  }
  return {};
}

base::Error Runner::prepareStorageDirectories(const std::vector<ConfigMigration>& migrations) const {
  if (base::Error err = checkStorageCapacity(migrations)) return err;
  const platform::OwnershipManager& owners = ownership();
  // Directories often share a root, and a set has each parent checked once.
  std::set<std::string> roots;
  for (const ConfigMigration& m : migrations) {
    for (const StorageDirectory& d : m.Directories) roots.insert(d.Root);
  }
  for (const std::string& root : roots) {
    // Links in the parent path are resolved first, so owner and mode are read from the directory
    // that will really hold the root.
    const std::string parent = base::DirPath(base::CleanPath(root));
    char buf[PATH_MAX];
    if (::realpath(parent.c_str(), buf) == nullptr) {
      return base::SystemError("realpath " + parent, errno);
    }
    const std::string real = buf;
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) {
      return base::Wrapf(base::SystemError("lstat " + real, errno),
                         "public downloads parent must exist: {}");
    }
    base::Result<platform::Ownership> root_ids = owners.Resolve("root", "wheel");
    if (!root_ids) return root_ids.error();
    base::Result<platform::Ownership> have = owners.Stat(real);
    if (!have) return have.error();
    // Anyone able to write to the parent could swap the root for something else. For example, 0775
    // & 022 gives 020 and is refused, while 0755 gives 0.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0 || have->UID != root_ids->UID) {
      return base::Errorf("public downloads parent must be root-owned and not group/other writable");
    }
  }
  for (const ConfigMigration& m : migrations) {
    for (const StorageDirectory& d : m.Directories) {
      // mkdir makes one level only, so the root comes before its child. A root shared by two
      // entries meets EEXIST the second time and just has to match. Its mode 0755 lets each
      // service account reach its own 0700 directory.
      if (base::Error err = PrepareDirectory(owners, d.Root, "root", 0755)) return err;
      if (base::Error err = PrepareDirectory(owners, d.Path, d.Owner, 0700)) return err;
    }
  }
  return {};
}

}  // namespace torvex::serverinstall::updater
