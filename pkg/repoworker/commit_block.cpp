/*
 * Blocks commits to a repository selected for deletion by installing a refusing pre-commit hook,
 * and undoes it again. PrepareDelete hard-links an existing hook to a backup name carrying the
 * operation id, then renames a finished script over pre-commit. RestoreDelete renames the backup
 * back, or removes the block when no hook was saved. Neither keeps progress in memory: both work
 * out from the hooks directory how far an earlier run got, so they can be repeated after a stop.
 */
#include "pkg/repoworker/commit_block.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/repository_ownership_unix.hpp"
#include "pkg/repoworker/server_effects.hpp"

namespace torvex::repoworker {

namespace {

constexpr std::string_view kBlockedSuffix = ": commits are blocked";
constexpr std::string_view kBackupPrefix = "pre-commit.torvex-delete-";
constexpr std::string_view kBackupSuffix = ".original";
// A blocking hook is three short lines; anything longer is read only this far.
constexpr std::size_t kHookReadLimit = 64 * 1024;

// What lstat found at a path: nothing, or its status.
struct Looked {
  bool exists = false;
  // Zeroed, so that S_ISREG is false where nothing was found; PrepareDelete tests the mode without
  // asking `exists` first.
  struct stat st {};
};

base::Result<Looked> look(const std::string& path) {
  Looked out;
  if (::lstat(path.c_str(), &out.st) == 0) {
    out.exists = true;
    return out;
  }
  // Only ENOENT counts as absence. Another failure, such as EACCES, must stay an error, or an
  // unreadable path would pass for a missing hook and go without a backup.
  if (errno == ENOENT) return out;
  return base::Fail(base::SystemError("lstat " + path, errno));
}

// The hook's own content when it is a regular file; a link carries none.
base::Result<std::string> hookContent(const std::string& path, const Looked& hook) {
  if (!hook.exists || !S_ISREG(hook.st.st_mode)) return std::string();
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  return base::ReadAll(fd->get(), kHookReadLimit);
}

// The repository path when something is there; nullopt when nothing is.
base::Result<std::optional<std::string>> present(base::Result<std::string> repo) {
  if (!repo) return base::Fail(repo.error());
  base::Result<Looked> there = look(*repo);
  if (!there) return base::Fail(there.error());
  if (!there->exists) return std::optional<std::string>{};
  return std::optional<std::string>(*repo);
}

// Two names of one inode, as left between linking the backup and replacing the hook. Absent paths
// do not match, although their zeroed numbers would be equal.
bool sameFile(const Looked& a, const Looked& b) {
  return a.exists && b.exists && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
}

}  // namespace

std::string deletionMarker(std::string_view operation_id) {
  std::string out(kGenericDeletionMarker);
  out += operation_id;
  return out;
}

std::string shellSingleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // For a'b the result is 'a'\''b': the quoted part closes, an escaped quote follows, and a new
    // quoted part opens.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string blockingHookScript(std::string_view operation_id) {
  return "#!/bin/sh\nprintf '%s\\n' " +
         shellSingleQuoted(deletionMarker(operation_id) + std::string(kBlockedSuffix)) +
         " >&2\nexit 1\n";
}

bool holdsDeletionBlock(std::string_view content, std::string_view operation_id) {
  // The opening quote and the suffix fix the id at both ends, so the id ab is not found in the
  // block of abc. Quoting first matters for an id that holds a quote itself.
  const std::string word =
      shellSingleQuoted(deletionMarker(operation_id) + std::string(kBlockedSuffix));
  return content.find(word) != std::string_view::npos;
}

std::string deletionHookBackupName(std::string_view operation_id) {
  std::string out(kBackupPrefix);
  out += operation_id;
  out += kBackupSuffix;
  return out;
}

base::Error ServerEffects::CheckDeleteOwnership(const std::string& repo_id,
                                                const std::string& operation_id) const {
  base::Result<std::optional<std::string>> repo = present(deleteRepoPath(repo_id, operation_id));
  if (!repo) return repo.error();
  if (!*repo) return {};
  return CheckRepositoryOwnership(**repo);
}

base::Error ServerEffects::PrepareDelete(const base::Context&, const std::string& repo_id,
                                         const std::string& operation_id) const {
  base::Result<std::string> repo = deleteRepoPath(repo_id, operation_id);
  if (!repo) return repo.error();
  // An absent repository is success, as nothing is left to block; one that is there but invalid is
  // an error.
  if (!validRepo(*repo)) {
    base::Result<Looked> there = look(*repo);
    if (!there) return there.error();
    if (!there->exists) return {};
    return base::Error::New("repository selected for deletion is invalid");
  }
  const std::string hooks = *repo + "/hooks";
  const std::string hook = hooks + "/pre-commit";
  const std::string backup = hooks + "/" + deletionHookBackupName(operation_id);

  base::Result<Looked> current = look(hook);
  if (!current) return current.error();
  base::Result<std::string> content = hookContent(hook, *current);
  if (!content) return content.error();
  // A repeat must stop here. Where no hook existed before, there is no backup, so going on would
  // link the block itself as the backup and RestoreDelete would put it back.
  if (S_ISREG(current->st.st_mode) && holdsDeletionBlock(*content, operation_id)) return {};

  base::Result<Looked> saved = look(backup);
  if (!saved) return saved.error();
  // An earlier backup is kept: after a stop it may be the only copy of the original hook.
  if (!saved->exists && current->exists) {
    // A second name for the hook itself, not for what a link points at, so
    // that pre-commit stays in place until the block replaces it.
    if (::linkat(AT_FDCWD, hook.c_str(), AT_FDCWD, backup.c_str(), 0) != 0) {
      return base::SystemError("link " + hook + " " + backup, errno);
    }
    if (HookStep) HookStep("prepare: hook linked to backup");
  }

  base::Result<std::string> random = base::RandomBytes(8);
  if (!random) return random.error();
  // Made in the hooks directory itself, because rename cannot cross file systems; there it
  // replaces pre-commit in one step.
  const std::string temp = hooks + "/.torvex-delete-hook-" + base::HexEncode(*random);
  {
    base::Result<base::Fd> fd =
        base::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (!fd) return fd.error();
    base::Error err;
    // The umask may have taken bits from the mode given at creation, and Subversion must be able
    // to execute the hook.
    if (::fchmod(fd->get(), 0700) != 0) err = base::SystemError("chmod " + temp, errno);
    if (!err) err = base::WriteAll(fd->get(), blockingHookScript(operation_id));
    // The content is synced before the rename, so that after a crash pre-commit does not name a
    // half-written script.
    if (!err && ::fsync(fd->get()) != 0) err = base::SystemError("fsync " + temp, errno);
    base::Error closed = fd->close();
    if (!err) err = closed;
    if (err) {
      ::unlink(temp.c_str());
      return err;
    }
  }
  if (::rename(temp.c_str(), hook.c_str()) != 0) {
    base::Error err = base::SystemError("rename " + temp + " " + hook, errno);
    ::unlink(temp.c_str());
    return err;
  }
  if (HookStep) HookStep("prepare: block in place");
  return durable::SyncDirectory(hooks);
}

base::Error ServerEffects::RestoreDelete(const base::Context&, const std::string& repo_id,
                                         const std::string& operation_id) const {
  base::Result<std::optional<std::string>> repo = present(deleteRepoPath(repo_id, operation_id));
  if (!repo) return repo.error();
  if (!*repo) return {};
  if (!validRepo(**repo)) {
    return base::Error::New("repository selected for delete restoration is invalid");
  }
  const std::string hooks = **repo + "/hooks";
  const std::string hook = hooks + "/pre-commit";
  const std::string backup_name = deletionHookBackupName(operation_id);
  const std::string backup = hooks + "/" + backup_name;

  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(hooks);
  if (!entries) return entries.error();
  for (const base::DirEntry& entry : *entries) {
    if (entry.name.starts_with(kBackupPrefix) && entry.name.ends_with(kBackupSuffix) &&
        entry.name != backup_name) {
      return base::Error::New("repository has a delete hook backup owned by another operation");
    }
  }

  base::Result<Looked> saved = look(backup);
  if (!saved) return saved.error();
  base::Result<Looked> current = look(hook);
  if (!current) return current.error();
  // Renaming one link over another of the same inode does nothing and leaves both names, so this
  // case has to be settled by unlink before the rename further down is reached.
  if (sameFile(*saved, *current)) {
    // Stopped after the backup was linked: the hook was never replaced.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
      return base::SystemError("remove " + backup, errno);
    }
    return durable::SyncDirectory(hooks);
  }
  if (current->exists) {
    base::Result<std::string> content = hookContent(hook, *current);
    if (!content) return content.error();
    const bool ours = S_ISREG(current->st.st_mode) && holdsDeletionBlock(*content, operation_id);
    if (!ours) {
      // Without a backup, a hook lacking the generic marker is left as it is; a link counts here
      // too, since its content is empty. A hook with the marker is another deletion's block. When
      // a backup exists, the rename would overwrite a foreign hook. Both are refused.
      const bool marked = content->find(kGenericDeletionMarker) != std::string::npos;
      if (!saved->exists && !marked) return {};
      return base::Error::New("repository pre-commit hook is not owned by delete operation");
    }
  }
  if (HookStep) HookStep("restore: hook examined");
  // No backup means no hook was saved, so removing the block is the whole undo. Otherwise the
  // rename replaces the block in one step.
  if (!saved->exists) {
    if (!current->exists) return {};
    if (::unlink(hook.c_str()) != 0 && errno != ENOENT) {
      return base::SystemError("remove " + hook, errno);
    }
  } else if (::rename(backup.c_str(), hook.c_str()) != 0) {
    return base::SystemError("rename " + backup + " " + hook, errno);
  }
  return durable::SyncDirectory(hooks);
}

}  // namespace torvex::repoworker
