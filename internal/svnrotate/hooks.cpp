/*
 * Swaps a commit-blocking pre-commit hook in and out of a repository and copies its hooks to
 * another directory. installBlockHook returns the saved hook's path, and that value must be handed
 * to removeBlockHook, where an empty one means there was no hook to restore. copyHooks relies on
 * the same naming and expects to run while the block is in place. Changes to the hook name are
 * single link, rename or unlink calls, so a commit does not meet a half-written hook.
 */
#include "internal/svnrotate/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/svnrotate/files.hpp"

namespace torvex::svnrotate {

// holdsBlockHook recognises the hook by size and exact bytes, so editing the text also changes
// which hooks on disk count as blocking. An edit that changes the length stops the build here.
static_assert(kBlockHook.size() == 89);

namespace {

// Temporary names of a blocking hook on its way in; never carried along.
constexpr std::string_view kBlockTempPrefix = ".pre-commit.block-";

base::Error crashedRotation(const std::string& path) {
  return base::Errorf("{} already exists (crashed rotation?); resolve manually", path);
}

// Whether `path` is a regular file holding exactly the blocking hook.
base::Result<bool> holdsBlockHook(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != kBlockHook.size()) {
    return false;
  }
  // The path may have changed since lstat. O_NOFOLLOW makes the open fail on a link, and
  // O_NONBLOCK keeps it from hanging on a FIFO.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> bytes = base::ReadAll(fd->get(), kBlockHook.size() + 1);
  if (!bytes) return base::Fail(bytes.error());
  return *bytes == kBlockHook;
}

// The result joins everything gathered in `errs`, not just this unlink's failure. Callers can
// therefore clean up and return the original error in one expression.
base::Error removeQuietly(const std::string& path, std::vector<base::Error>& errs) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    errs.push_back(base::SystemError("remove " + path, errno));
  }
  return base::Error::Join(errs);
}

// Flag 0 links a symbolic link itself, not the file it points to, so a hook that is a link is
// saved as a link. An existing `to` is never replaced; the call fails with EEXIST.
base::Error linkNoFollow(const std::string& from, const std::string& to) {
  for (;;) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return {};
    if (errno != EINTR) return base::SystemError("link " + from + " " + to, errno);
  }
}

}  // namespace

base::Result<std::string> installBlockHook(const std::string& repo) {
  const std::string hooks = base::JoinPath(repo, "hooks");
  const std::string hook = base::JoinPath(hooks, kPreCommit);
  const std::string saved = base::JoinPath(hooks, kSavedPreCommit);
  struct stat st {};
  bool had_hook = true;
  if (::lstat(hook.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::SystemError("lstat " + hook, errno));
    had_hook = false;
  }
  if (had_hook) {
    struct stat sst {};
    if (::lstat(saved.c_str(), &sst) == 0) return base::Fail(crashedRotation(saved));
    if (errno != ENOENT) return base::Fail(base::SystemError("lstat " + saved, errno));
    // A blocking hook already in place would otherwise be saved as the repository's own, and
    // restoring it would leave commits blocked.
    base::Result<bool> blocking = holdsBlockHook(hook, st);
    if (!blocking) return base::Fail(blocking.error());
    if (*blocking) return base::Fail(crashedRotation(hook));
  }
  base::Result<std::string> suffix = randomSuffix();
  if (!suffix) return base::Fail(suffix.error());
  // The temporary file lies in the hooks directory itself, so the link or rename that puts it in
  // place stays on one file system.
  const std::string temp = base::JoinPath(hooks, std::string(kBlockTempPrefix) + *suffix);
  std::vector<base::Error> errs;
  if (base::Error err = writeFileExcl(temp, kBlockHook, 0755)) {
    errs.push_back(err);
    return base::Fail(removeQuietly(temp, errs));
  }
  if (had_hook) {
    // The saved link has to exist before the rename, which takes the name away from the own hook.
    // In the other order that hook could lose its last name. Between the two steps both names lead
    // to it.
    if (base::Error err = linkNoFollow(hook, saved)) {
      errs.push_back(err);
      return base::Fail(removeQuietly(temp, errs));
    }
    if (::rename(temp.c_str(), hook.c_str()) != 0) {
      errs.push_back(base::SystemError("rename " + temp + " " + hook, errno));
      (void)removeQuietly(saved, errs);
      return base::Fail(removeQuietly(temp, errs));
    }
  } else {
    // A link never replaces a hook that appeared meanwhile.
    base::Error err = linkNoFollow(temp, hook);
    if (err) errs.push_back(err);
    // After a successful link the temporary name is a second name for the hook, and after a failed
    // one it is a leftover. It is removed in both cases, and a link error comes back through the
    // joined result.
    if (base::Error removed = removeQuietly(temp, errs)) return base::Fail(removed);
  }
  if (base::Error err = fsyncDir(hooks)) {
    // The block is in place; undo it rather than report a failure while
    // commits stay refused.
    errs.push_back(err);
    if (base::Error undo = removeBlockHook(repo, had_hook ? saved : "")) errs.push_back(undo);
    return base::Fail(base::Error::Join(errs));
  }
  return had_hook ? saved : std::string();
}

base::Error removeBlockHook(const std::string& repo, const std::string& saved) {
  const std::string hooks = base::JoinPath(repo, "hooks");
  const std::string hook = base::JoinPath(hooks, kPreCommit);
  // The rename replaces the blocking hook in one step. Without a saved hook the block is unlinked,
  // and one already gone is no error.
  if (!saved.empty()) {
    if (::rename(saved.c_str(), hook.c_str()) != 0) {
      return base::SystemError("rename " + saved + " " + hook, errno);
    }
  } else if (::unlink(hook.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + hook, errno);
  }
  return fsyncDir(hooks);
}

base::Error copyHooks(const std::string& src, const std::string& dst) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(src);
  if (!entries) {
    // A missing source is success, and it returns before the destination is created.
    if (base::ErrnoOf(entries.error()) == ENOENT) return {};
    return entries.error();
  }
  if (base::Error err = durable::MkdirAll(dst, 0755)) return err;
  for (const base::DirEntry& entry : *entries) {
    const std::string from = base::JoinPath(src, entry.name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return base::SystemError("lstat " + from, errno);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // pre-commit is skipped whatever it holds, because during a block the own hook is under the
    // saved name. That one is copied as "pre-commit"; without it, no pre-commit is copied.
    if (entry.name == kPreCommit) continue;
    if (std::string_view(entry.name).substr(0, kBlockTempPrefix.size()) == kBlockTempPrefix) {
      continue;
    }
    const std::string to =
        base::JoinPath(dst, entry.name == kSavedPreCommit ? kPreCommit : entry.name);
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator and cuts off silently at the buffer size. A 40-byte target
      // gets 4,136 bytes of room, and only the returned length is used.
      std::vector<char> target(static_cast<std::size_t>(st.st_size) + 4096);
      ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return base::SystemError("readlink " + from, errno);
      const std::string text(target.data(), static_cast<std::size_t>(n));
      for (;;) {
        if (::symlink(text.c_str(), to.c_str()) == 0) break;
        if (errno != EINTR) return base::SystemError("symlink " + text + " " + to, errno);
      }
      continue;
    }
    // The mask drops the file type and keeps the permission and special bits: 0100755 becomes
    // 0755.
    if (base::Error err = copyFileTo(from, to, st.st_mode & 07777)) return err;
  }
  return {};
}

}  // namespace torvex::svnrotate
