/*
 * Decides whether an installer action may run on this server and runs it under the storage gate.
 * The roots come from server.json: withArchiveInstallAdmission reads them, takes the gate
 * exclusively when an activation root is set, and calls check inside it just before the action.
 * The configuration checks compare a candidate or backup server.json with the installed one and
 * put the candidate's roots through the same check. Metadata goes through one bounded reader that
 * refuses links, and a missing file keeps its ErrNotExist so that callers can tell it from a
 * failure.
 */
#include "internal/serverinstall/updater/archive_admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/storagewatch/gate.hpp"

namespace torvex::serverinstall::updater {

// Callers get this wrapped with the path or record that caused it, and recognise it with is()
// rather than by its text.
const base::Error ErrArchiveMaintenance = base::Error::New(
    "archive protection requires a coordinated server upgrade; this installer cannot replace or "
    "restore this installation");

namespace {

constexpr std::size_t kMaxMetadata = 1 << 20;
// Bounds the wait for writers to leave the gate, so an installer run does not hang behind them.
constexpr auto kGateWait = std::chrono::seconds(15);

struct ActivationDoc {
  std::string root;
  std::string service_working_copy;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("root", &ActivationDoc::root),
                      Member("service_working_copy", &ActivationDoc::service_working_copy)};
  }
};
struct RepositoriesDoc {
  std::string root;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("root", &RepositoriesDoc::root)};
  }
};
// Members missing from the file stay empty strings, and an empty root turns off the checks that
// belong to it. Decoding is lenient, so the rest of server.json may hold members not named here.
struct PathsDoc {
  ActivationDoc activation;
  RepositoriesDoc repositories;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("activation", &PathsDoc::activation),
                      Member("repositories", &PathsDoc::repositories)};
  }
};
// Kept as raw JSON because only its presence matters: any value but null counts as a policy, even
// {}.
struct RepositoryRecordDoc {
  base::json::Raw archive_policy;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("archive_policy", &RepositoryRecordDoc::archive_policy)};
  }
};

// Read errors are passed on as they are, so a missing file can still be told apart; only decoding
// errors gain the path here.
template <class T>
base::Error ReadArchiveInstallJSON(const std::string& path, T& out) {
  base::Result<std::string> text = readArchiveInstallText(path);
  if (!text) return text.error();
  if (base::Error err = base::json::Decode(*text, out, base::json::Mode::kLenient)) {
    return base::Wrapf(err, "archive install metadata {}: {}", path);
  }
  return {};
}

base::Error Lstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  return {};
}

// The entries of a real directory (not a link); a failed lstat unchanged.
base::Result<std::vector<base::DirEntry>> archiveInstallDirectory(const std::string& path) {
  // lstat does not follow a final link, so a link to a directory is refused like a plain file.
  struct stat st {};
  if (base::Error err = Lstat(path, st)) return base::Fail(err);
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("unsafe archive install directory {}", path));
  }
  return base::ReadDir(path);
}

// Succeeds only when nothing has that name. A file, a directory or even a dangling link counts as
// present, and a failed lstat other than "not found" is returned instead of being taken for
// absence.
base::Error archiveInstallAbsent(const std::string& path) {
  struct stat st {};
  base::Error err = Lstat(path, st);
  // The wrapped error is the last argument, so {1} puts its text first and {0} the path after it.
  if (!err) return base::Wrapf(ErrArchiveMaintenance, "{1}: {0}", path);
  if (err.is(base::ErrNotExist)) return {};
  return err;
}

// Empty means not configured and passes. "/srv/act" passes too, while "act" and "/" do not.
bool Dedicated(const std::string& p) {
  return p.empty() || (p.front() == '/' && base::CleanPath(p) != "/");
}

// The directory's entries; a missing one has none.
base::Result<std::vector<base::DirEntry>> OptionalDirectory(const std::string& path) {
  base::Result<std::vector<base::DirEntry>> entries = archiveInstallDirectory(path);
  if (!entries && entries.error().is(base::ErrNotExist)) return std::vector<base::DirEntry>();
  return entries;
}

}  // namespace

// Compares the strings as written, so "/srv/act" and "/srv/act/" count as different roots.
bool operator==(const archiveInstallPaths& a, const archiveInstallPaths& b) {
  return a.Activation.Root == b.Activation.Root && a.Activation.ServiceWC == b.Activation.ServiceWC &&
         a.Repositories.Root == b.Repositories.Root;
}

bool archiveInstallPaths::dedicated() const {
  return Dedicated(Activation.Root) && Dedicated(Activation.ServiceWC) &&
         Dedicated(Repositories.Root);
}

base::Result<std::string> readArchiveInstallText(const std::string& path) {
  struct stat st {};
  if (base::Error err = Lstat(path, st)) return base::Fail(err);
  // Refuses a link, directory or oversized file before it is opened.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxMetadata)) {
    return base::Fail(base::Errorf("unsafe archive install metadata {}", path));
  }
  if (archiveMetadataHook) archiveMetadataHook(path);
  // Never blocks on a FIFO swapped in after the lstat: the identity check
  // below refuses it.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  // Device and inode show that the opened file is the one examined. The type is tested again
  // because a FIFO could take over the inode number of a file just removed.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
    return base::Fail(base::Errorf("archive install metadata identity changed"));
  }
  // One byte past the limit is asked for, so a file that grew after the lstat shows itself:
  // exactly 1 MiB passes, one byte more is refused.
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxMetadata + 1);
  if (!text) return text;
  if (text->size() > kMaxMetadata) return base::Fail(base::Errorf("archive install metadata is too large"));
  // Leading white space is allowed, but " [1]" or a bare null is refused before it could pass for
  // an object with no members set.
  if (!base::TrimSpace(*text).starts_with("{")) {
    return base::Fail(base::Errorf("archive install metadata must be a JSON object"));
  }
  return text;
}

base::Result<archiveInstallPaths> readArchiveInstallPaths(const std::string& path) {
  PathsDoc doc;
  if (base::Error err = ReadArchiveInstallJSON(path, doc)) return base::Fail(err);
  return archiveInstallPaths{{doc.activation.root, doc.activation.service_working_copy},
                             {doc.repositories.root}};
}

// Stops at the first refusal. A root left empty skips its own part, so a configuration with no
// roots passes.
base::Error archiveInstallPaths::check() const {
  if (!Activation.Root.empty()) {
    storagewatch::Gate gate{Activation.Root};
    // Three outcomes: the stop could not be read, a stop is present, or there is none. Only the
    // last goes on.
    auto stop = gate.InstallationStop();
    if (!stop) return stop.error();
    if (stop->has_value()) return storagewatch::ErrInstallationStopped;
    if (base::Error err = archiveInstallAbsent(Activation.Root + "/archive-admission")) return err;
  }
  if (!Activation.ServiceWC.empty()) {
    // The parents are examined too, since lstat on the records path would follow a link in any but
    // its last component. Missing directories are accepted.
    for (const std::string& dir : {Activation.ServiceWC, Activation.ServiceWC + "/admin"}) {
      base::Result<std::vector<base::DirEntry>> entries = OptionalDirectory(dir);
      if (!entries) return entries.error();
    }
    const std::string records = Activation.ServiceWC + "/admin/repositories";
    base::Result<std::vector<base::DirEntry>> entries = OptionalDirectory(records);
    if (!entries) return entries.error();
    for (const base::DirEntry& e : *entries) {
      // Other names are ignored, but a link or directory ending in .json is refused by the reader.
      if (!e.name.ends_with(".json")) continue;
      RepositoryRecordDoc record;
      if (base::Error err = ReadArchiveInstallJSON(records + "/" + e.name, record)) return err;
      // The text is empty when the member is absent. Absent and null both mean no policy.
      const std::string_view policy = base::TrimSpace(record.archive_policy.text);
      if (!policy.empty() && policy != "null") {
        return base::Wrapf(ErrArchiveMaintenance, "{1}: canonical repository {0}", e.name);
      }
    }
  }
  if (!Repositories.Root.empty()) {
    base::Result<std::vector<base::DirEntry>> entries = OptionalDirectory(Repositories.Root);
    if (!entries) return entries.error();
    for (const base::DirEntry& e : *entries) {
      const std::string repo = Repositories.Root + "/" + e.name;
      struct stat st {};
      if (base::Error err = Lstat(repo, st)) return err;
      // A link is refused even if it leads to a real repository, while plain files beside the
      // repositories are passed over.
      if (S_ISLNK(st.st_mode)) return base::Errorf("unsafe repository entry {}", e.name);
      if (!S_ISDIR(st.st_mode)) continue;
      base::Result<std::vector<base::DirEntry>> hooks = archiveInstallDirectory(repo + "/hooks");
      if (!hooks) {
        // A directory without hooks cannot hold the marker; hooks that is a link or a file is an
        // error.
        if (hooks.error().is(base::ErrNotExist)) continue;
        return hooks.error();
      }
      if (base::Error err = archiveInstallAbsent(repo + "/hooks/.torvex-archive-protection")) {
        return err;
      }
    }
  }
  return {};
}

// Returns the refusal or whatever run returns; run is not called after any refusal.
base::Error Runner::withArchiveInstallAdmission(const base::Context& ctx,
                                                const std::function<base::Error()>& run) const {
  if (base::Error err = ctx.err()) return err;
  base::Result<archiveInstallPaths> paths = readArchiveInstallPaths(Config->SysconfDir + "/server.json");
  if (!paths) {
    // Without server.json there are no roots to check and no place for the gate, so the action
    // runs directly.
    if (paths.error().is(base::ErrNotExist)) return run();
    return base::Wrapf(paths.error(), "archive install configuration: {}");
  }
  if (!paths->dedicated()) {
    return base::Errorf("archive install paths must be absolute dedicated directories");
  }
  // The gate lives in the activation root. Without one, the remaining checks still apply, but run
  // is not held under a lock.
  if (paths->Activation.Root.empty()) {
    if (base::Error err = paths->check()) return err;
    return run();
  }
  // Unlike the other two roots this one must already exist, as a real directory.
  if (base::Result<std::vector<base::DirEntry>> root = archiveInstallDirectory(paths->Activation.Root);
      !root) {
    return base::Wrapf(root.error(), "archive install writer root: {}");
  }
  // The shorter deadline goes to the gate alone; run is not given this context.
  auto [limited, cancel] = base::WithTimeout(ctx, kGateWait);
  storagewatch::Gate gate{paths->Activation.Root};
  base::Error err = gate.WithExclusive(limited, [&]() -> base::Error {
    // Checked with the gate held, so that a writer respecting it cannot add protection between the
    // check and the action.
    if (base::Error refused = paths->check()) return refused;
    return run();
  });
  cancel();
  return err;
}

// Vets a file about to become server.json. Any other target passes without the candidate being
// read.
base::Error Runner::checkArchiveConfigurationChange(const std::string& target,
                                                    const std::string& candidate) const {
  // Both sides are cleaned, so "/etc/x/./server.json" is still recognised as the installed file.
  const std::string installed = base::CleanPath(Config->SysconfDir + "/server.json");
  if (base::CleanPath(target) != installed) return {};
  base::Result<archiveInstallPaths> current = readArchiveInstallPaths(installed);
  // A missing installed file means there is nothing to compare with, and only the candidate's own
  // checks apply.
  if (!current && !current.error().is(base::ErrNotExist)) return current.error();
  base::Result<archiveInstallPaths> next = readArchiveInstallPaths(candidate);
  if (!next) return next.error();
  // A root going from empty to a value is a change as well, and is refused.
  if (current && !(*current == *next)) {
    return base::Errorf(
        "installer cannot change archive authority roots; a coordinated migration is required");
  }
  if (!next->dedicated()) {
    return base::Errorf("archive install paths must be absolute dedicated directories");
  }
  return next->check();
}

base::Error Runner::checkArchiveRestoreConfiguration(const state::HistoryEntry& entry) const {
  for (const state::BackupFile& b : entry.files) {
    // A file that did not exist before has no backup contents to vet.
    if (!b.existed) continue;
    if (base::Error err = checkArchiveConfigurationChange(b.target, b.backup_path)) return err;
  }
  return {};
}

}  // namespace torvex::serverinstall::updater
