#include "internal/serverinstall/updater/repository_ownership.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

struct RepositoriesSection {
  std::string root;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("root", &RepositoriesSection::root)};
  }
};
struct ServerRoots {
  RepositoriesSection repositories;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repositories", &ServerRoots::repositories)};
  }
};

// Entry names of an open directory, sorted.
base::Result<std::vector<std::string>> ListNames(int dirfd, const std::string& path) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::SystemError("open " + path, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return base::Fail(base::SystemError("open " + path, e));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return base::Fail(base::SystemError("readdir " + path, e));
  std::sort(names.begin(), names.end());
  return names;
}

// One walk. Every entry is looked at and re-owned relative to its open
// parent directory, and directories are entered by handle without
// following a link, so an entry swapped for a link while the walk runs
// redirects nothing.
struct OwnershipWalk {
  std::ostream& out;
  const char* verb;
  bool dry_run;
  uid_t uid;
  gid_t gid;
  long inspected = 1;  // the root
  long corrected = 0;

  base::Error Walk(int dirfd, const std::string& path) {
    base::Result<std::vector<std::string>> names = ListNames(dirfd, path);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string child = path + "/" + name;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::SystemError("lstat " + child, errno);
      }
      ++inspected;
      if (st.st_uid != uid) {
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
          // Another name of this file may lie outside the tree.
          out << "WARN: not re-owning " << child << ": " << st.st_nlink << " hard links\n";
        } else {
          ++corrected;
          if (corrected <= kRepositoryOwnershipReportLimit) {
            out << "[REPO-OWNER] " << verb << " " << child << ": uid " << st.st_uid << " -> " << uid
                << "\n";
          }
          if (!dry_run &&
              ::fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return base::Wrapf(base::SystemError("lchown " + child, errno), "correct owner of {}: {}",
                               child);
          }
        }
      }
      if (!S_ISDIR(st.st_mode)) continue;
      if (repositoryWalkHook) repositoryWalkHook(child);
      const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::SystemError("open " + child, errno);
      base::Fd sub(fd);
      if (base::Error err = Walk(sub.get(), child)) return err;
    }
    return {};
  }
};

}  // namespace

base::Result<std::string> Runner::repositoriesRoot() const {
  const std::string path = Config->SysconfDir + "/server.json";
  base::Result<std::string> text = base::ReadRecordFile(path, 16 << 20, {.allowed_group_other_bits = 077});
  if (!text) {
    if (text.error().is(base::ErrNotExist)) return std::string();
    return base::Fail(text.error());
  }
  ServerRoots roots;
  if (base::Error err = base::json::Decode(*text, roots, base::json::Mode::kLenient)) {
    return base::Fail(base::Wrapf(err, "read repositories root from server.json: {}"));
  }
  const std::string& root = roots.repositories.root;
  if (root.empty()) return std::string();
  const std::string clean = base::CleanPath(root);
  if (root.front() != '/' || clean == "/") {
    return base::Fail(base::Errorf("repositories.root {} must be an absolute dedicated directory",
                                   base::quote(root)));
  }
  return clean;
}

base::Error Runner::correctRepositoryOwnership(const std::string& root, bool dry_run) const {
  if (root.empty()) {
    *Out << "[REPO-OWNER] repositories.root is not set in server.json; repository ownership not "
            "checked\n";
    return {};
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      *Out << "[REPO-OWNER] " << root << " does not exist yet; repository ownership not checked\n";
      return {};
    }
    if (e == ENOTDIR || e == ELOOP) return base::Errorf("repositories root {} is not a directory", root);
    return base::SystemError("open " + root, e);
  }
  base::Fd dir(fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::SystemError("lstat " + root, errno);
  if (st.st_uid == 0) {
    *Out << "[REPO-OWNER] " << root
         << " is owned by root; repository ownership is not corrected (expected the repository "
            "worker's account)\n";
    return {};
  }
  OwnershipWalk walk{*Out, dry_run ? "would correct" : "corrected", dry_run, st.st_uid, st.st_gid};
  base::Error err = walk.Walk(dir.get(), root);
  if (walk.corrected > 0) {
    *Out << "[REPO-OWNER] " << walk.verb << " " << walk.corrected << " of " << walk.inspected
         << " entries under " << root << "\n";
    return err;
  }
  if (err) return err;
  *Out << "[REPO-OWNER] checked " << walk.inspected << " entries under " << root
       << ": all owned by uid " << st.st_uid << "\n";
  return {};
}

}  // namespace torvex::serverinstall::updater
