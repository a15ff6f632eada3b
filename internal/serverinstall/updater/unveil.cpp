/*
 * Builds the lists of paths, each with a label and permissions, that the installer's actions may
 * touch. Rollback and manifest lists go through the builder, which merges entries that share a
 * directory. The runner's base list is a fixed set followed by the entries read from server.json,
 * and those are appended without merging. Only baseUnveils asks the sandbox switch; the other list
 * functions do their work whatever it says.
 */
#include "internal/serverinstall/updater/unveil.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/archive_admission.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

// Entries are keyed by the directory string as given. Adding "/a" as "target_dir" with "r" and
// again as "config_dir" with "rwc" leaves one entry, labelled "target_dir+config_dir" with "rwc".
void unveilBuilder::add(const std::string& label, const std::string& dir, const std::string& perms) {
  auto it = byDir.find(dir);
  if (it == byDir.end()) {
    byDir.emplace(dir, unveilSpec{label, dir, perms, false});
    order.push_back(dir);
    return;
  }
  if (perms == "rwc") it->second.Perms = "rwc";
  if (it->second.Label.find(label) == std::string::npos) it->second.Label += "+" + label;
}

std::vector<unveilSpec> unveilBuilder::list() const {
  std::vector<unveilSpec> out;
  out.reserve(order.size());
  // add puts a new directory into both containers together, so at() finds every key held in order.
  for (const std::string& dir : order) out.push_back(byDir.at(dir));
  return out;
}

bool sandboxEnabled() { return false; }

base::Result<std::string> resolveProgramPath(const std::string& program) {
  if (base::IsAbsolute(program)) return base::CleanPath(program);
  // getenv returns null when PATH is unset; the empty string stands in for it.
  const char* path = std::getenv("PATH");
  return base::LookPath(program, path != nullptr ? path : "");
}

std::vector<unveilSpec> rollbackUnveils(const state::HistoryEntry& entry) {
  unveilBuilder b;
  for (const state::BackupFile& f : entry.files) {
    b.add("target_dir", base::DirPath(f.target), "rwc");
    // A file without a backup path adds only its target directory. When both directories are the
    // same, the merged entry keeps "rwc".
    if (!f.backup_path.empty()) b.add("backup_dir", base::DirPath(f.backup_path), "r");
  }
  return b.list();
}

base::Result<std::vector<unveilSpec>> Runner::baseUnveils() const {
  // Returning here, before svn is resolved, means a missing svn program cannot fail an action
  // while the switch is off.
  if (!sandboxEnabled()) return std::vector<unveilSpec>();
  const std::string svn(base::TrimSpace(Config->SVNPath));
  base::Result<std::string> resolved = resolveProgramPath(svn);
  if (!resolved) {
    return base::Fail(base::Wrapf(resolved.error(), "resolve svn {}: {}", base::quote(svn)));
  }
  std::vector<unveilSpec> list = {
      {"cfg", Config->ConfigPath, "r"},   {"state", Config->StateDir, "rwc"},
      {"stage", Config->StageDir, "rwc"}, {"backup", Config->BackupDir, "rwc"},
      {"passwd", "/etc/passwd", "r"},     {"group", "/etc/group", "r"},
      {"null", "/dev/null", "rw"},        {"svn", *resolved, "rx"},
  };
  base::Result<std::vector<unveilSpec>> archive = archiveInstallUnveils();
  if (!archive) return archive;
  list.insert(list.end(), archive->begin(), archive->end());
  return list;
}

base::Result<std::vector<unveilSpec>> Runner::archiveInstallUnveils() const {
  const std::string server_json = Config->SysconfDir + "/server.json";
  base::Result<archiveInstallPaths> paths = readArchiveInstallPaths(server_json);
  if (!paths) {
    // A missing server.json means there is nothing to add; other read errors are passed on and
    // fail the list.
    if (paths.error().is(base::ErrNotExist)) return std::vector<unveilSpec>();
    return base::Fail(paths.error());
  }
  std::vector<unveilSpec> list = {{"archive-server-config", server_json, "r"}};
  const std::string& root = paths->Activation.Root;
  if (!root.empty()) {
    list.push_back({"archive-admission", root, "r"});
    list.push_back({"archive-writer-lease", root + "/.capacity-writers.lock", "rw"});
    for (const char* name : {"capacity-active-writers", "state-observation"}) {
      const std::string dir = root + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a symbolic link in place of the directory fails the
      // S_ISDIR test below. A directory that does not exist is skipped.
      if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::Fail(base::SystemError("lstat " + dir, errno));
      }
      // Bits for group or others refuse the directory: 0700 & 077 is 0 and passes, while 0750 &
      // 077 is 050 and fails the whole list.
      if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
        return base::Fail(base::Errorf("unsafe writer recovery directory {}", dir));
      }
      list.push_back({"archive-writer-recovery", dir, "rwc", true});
    }
  }
  // Stands outside the root check, so this path is listed even when the activation root is empty.
  if (!paths->Activation.ServiceWC.empty()) {
    list.push_back({"archive-authority", paths->Activation.ServiceWC, "r"});
  }
  return list;
}

std::vector<unveilSpec> Runner::manifestUnveils(const manifest::Manifest& m, bool write,
                                                const std::vector<ConfigMigration>& migrations) const {
  unveilBuilder b;
  // Applies to target directories only. Configuration directories are added with "r", yet one that
  // is also a target keeps the "rwc" of a write.
  const std::string perm = write ? "rwc" : "r";
  const manifest::Dirs dirs = installDirs();
  for (const manifest::File& f : m.files) {
    b.add("target_dir", base::DirPath(manifest::ResolveTarget(f.target, dirs)), perm);
  }
  for (const manifest::ConfigContract& c : m.configs) {
    const std::string_view path = base::TrimSpace(c.path);
    if (!path.empty()) b.add("config_dir", base::DirPath(path), "r");
  }
  // Migrations and orphans change the disk only in a write, so a read-only list leaves out their
  // directories.
  if (write) {
    for (const ConfigMigration& mig : migrations) {
      b.add("config_migration_dir", base::DirPath(mig.Path), "rwc");
      for (const StorageDirectory& d : mig.Directories) {
        b.add("public_storage_parent", base::DirPath(d.Root), "rwc");
      }
    }
    if (Config->OrphanFiles == "remove") {
      for (const manifest::Orphan& o : m.orphans) {
        b.add("orphan_dir", base::DirPath(manifest::ResolveTarget(o.target, dirs)), "rwc");
      }
    }
  }
  return b.list();
}

}  // namespace torvex::serverinstall::updater
