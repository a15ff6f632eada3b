/*
 * Enforces a storage limit per realm across sibling repositories. Installing records the realm and
 * its limit in a marker inside the repository's hooks directory and links the pre-commit hook,
 * both under one file lock. At commit time the guard reads the marker of its own repository, scans
 * the parent directory for repositories with the same realm id, adds up their file sizes and
 * compares the sum with the limit in its own marker. A repository without a marker is left out,
 * while a marker or tree that cannot be read ends the sum with an error, and the guard then
 * refuses the commit.
 */
#include "pkg/repoworker/realm_quota.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <ostream>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/archive_protection.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::repoworker {

namespace {

constexpr std::size_t kMarkerReadLimit = 4096;
constexpr std::int64_t kMiB = 1048576;

base::Error invalidMarker() { return base::Error::New("realm quota marker is invalid"); }

// b must not be negative, or max - b would itself overflow. With a at max - 5 and b at 10 the
// result is max, not a wrapped negative total that would pass the quota check.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}

// Sizes of the regular files below the directory open as `fd` (taken over).
base::Error walk(int fd, const std::string& label, std::int64_t& total) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // The stream owns fd only once fdopendir succeeds, so here it is closed by hand; errno is
    // saved first because close may change it.
    int e = errno;
    ::close(fd);
    return base::SystemError("opendir " + label, e);
  }
  base::Error result;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = base::SystemError("lstat " + label + "/" + name, errno);
      break;
    }
    if (S_ISREG(st.st_mode)) {
      total = saturatingAdd(total, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // The entry can be swapped for a link after the fstatat. O_NOFOLLOW makes the open fail
      // then, so the walk does not leave the tree.
      int child = ::openat(::dirfd(dir), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        result = base::SystemError("open " + label + "/" + name, errno);
        break;
      }
      // All levels add to the same total, so after an error it holds a partial sum, which treeSize
      // drops. The parent stream stays open during the descent, costing one descriptor per level
      // of depth.
      if ((result = walk(child, label + "/" + name, total))) break;
    }
    errno = 0;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

base::Result<RealmQuotaMarker> readRealmQuotaMarker(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> head = base::ReadAll(fd->get(), kMarkerReadLimit);
  if (!head) return base::Fail(head.error());
  RealmQuotaMarker marker;
  if (!base::json::DecodeFirst(*head, marker, base::json::Mode::kStrict)) {
    return base::Fail(invalidMarker());
  }
  // RealmQuotaUsage compares realm ids as plain text, so a second spelling of the same UUID would
  // drop a repository from the sum.
  if (marker.schema != kRealmQuotaSchema || marker.quota_bytes < 1 ||
      !base::IsCanonicalUuid(marker.realm_id)) {
    return base::Fail(invalidMarker());
  }
  return marker;
}

base::Error InstallRealmQuota(const std::string& repository, const std::string& executable,
                              const std::string& realm_id, std::int64_t quota_bytes) {
  base::Result<base::Uuid> parsed = base::ParseUuid(realm_id);
  // Formatting the parsed id and comparing it with the input refuses other spellings, such as
  // upper-case digits, before they reach a marker.
  if (!parsed || parsed->to_string() != realm_id) {
    return base::Error::New("realm quota realm_id must be a canonical UUID");
  }
  if (quota_bytes < 1) return base::Error::New("realm quota must be positive");
  if (base::Error err = CheckLockGuardExecutable(executable)) return err;
  base::Result<std::string> hooks = lockGuardDirectory(repository);
  if (!hooks) return hooks.error();
  const RealmQuotaMarker want{std::string(kRealmQuotaSchema), realm_id, quota_bytes};
  return WithFileLock(*hooks + "/" + std::string(kLockGuardLockFile), [&]() -> base::Error {
    const std::string path = *hooks + "/" + std::string(kRealmQuotaMarkerFile);
    base::Result<RealmQuotaMarker> stored = readRealmQuotaMarker(path);
    if (stored) {
      if (!(*stored == want)) {
        return base::Error::New("repository already belongs to another realm quota");
      }
    } else if (stored.error().is(base::ErrNotExist)) {
      // Only a missing marker is written. One that exists but cannot be used is reported below and
      // left in place.
      base::Result<std::string> line = base::json::EncodeCompact(want);
      if (!line) return line.error();
      line->push_back('\n');
      durable::ReplaceOptions options;
      options.temp_prefix = ".torvex-realm-quota-";
      options.mode = 0644;
      options.parent_mode = std::nullopt;
      if (base::Error err = durable::ReplaceFile(path, *line, options)) return err;
      if (::chmod(path.c_str(), 0644) != 0) return base::SystemError("chmod " + path, errno);
    } else {
      return stored.error();
    }
    // Runs for a marker that was already there too, so repeating an install that stopped after
    // writing the marker still sets the hook.
    if (base::Error err = linkGuardHook(*hooks, "pre-commit", executable)) return err;
    return durable::SyncDirectory(*hooks);
  });
}

base::Result<std::int64_t> treeSize(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("open " + dir, errno));
  std::int64_t total = 0;
  if (base::Error err = walk(fd, dir, total)) return base::Fail(err);
  return total;
}

base::Result<std::int64_t> RealmQuotaUsage(const std::string& root, const std::string& realm_id) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root);
  if (!entries) return base::Fail(entries.error());
  std::int64_t total = 0;
  for (const base::DirEntry& entry : *entries) {
    if (!entry.is_dir) continue;
    const std::string repo = root + "/" + entry.name;
    base::Result<RealmQuotaMarker> marker =
        readRealmQuotaMarker(repo + "/hooks/" + std::string(kRealmQuotaMarkerFile));
    if (!marker) {
      // Any other error ends the whole sum: an unreadable marker might name this realm, and
      // skipping it would understate the usage.
      if (marker.error().is(base::ErrNotExist)) continue;
      return base::Fail(base::Error::Wrapping(marker.error(),
                                              entry.name + ": " + marker.error().text()));
    }
    if (marker->realm_id != realm_id) continue;
    base::Result<std::int64_t> size = treeSize(repo);
    if (!size) return base::Fail(size.error());
    total = saturatingAdd(total, *size);
  }
  return total;
}

int RunRealmQuotaGuard(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() != 2 || args[0].empty() || args[0].front() != '/') {
    err << "Torvex: pre-commit expects REPOS TXN\n";
    return 1;
  }
  const std::string repository = base::CleanPath(args[0]);
  // Comes before the marker lookup, so this refusal applies to repositories without a quota as
  // well.
  if (base::Error refused = CheckArchiveWrite(repository)) {
    err << "Torvex: " << refused.text() << "\n";
    return 1;
  }
  base::Result<RealmQuotaMarker> marker =
      readRealmQuotaMarker(repository + "/hooks/" + std::string(kRealmQuotaMarkerFile));
  if (!marker) {
    if (marker.error().is(base::ErrNotExist)) return 0;
    err << "Torvex: realm storage limit cannot be checked: " << marker.error().text() << "\n";
    return 1;
  }
  // The parent directory serves as the root, so only repositories lying side by side share a
  // quota.
  base::Result<std::int64_t> usage =
      RealmQuotaUsage(base::DirPath(repository), marker->realm_id);
  if (!usage) {
    err << "Torvex: realm storage limit cannot be checked: " << usage.error().text() << "\n";
    return 1;
  }
  // Usage equal to the quota still passes.
  if (*usage <= marker->quota_bytes) return 0;
  const std::int64_t quota_mb = marker->quota_bytes / kMiB;
  // Usage is rounded up and the quota down, so the message shows a larger usage even for a small
  // excess: a quota of 1572864 bytes and a usage of 1572865 give 1 MB and 2 MB.
  const std::int64_t usage_mb = *usage / kMiB + (*usage % kMiB != 0 ? 1 : 0);
  err << "Torvex: this demo account is limited to " << quota_mb
      << " MB of storage; the commit would use " << usage_mb << " MB.\n";
  return 1;
}

}  // namespace torvex::repoworker
