/*
 * Finds the repository directory named in server.json and gives entries below it the owner of that
 * directory itself. The configured root is read, cleaned and checked first, and an empty string
 * stands for "nothing to check". The root is then opened once, its uid and gid become the wanted
 * owner, and a tree walk hands each entry to a visitor that counts, reports and, outside a dry
 * run, changes it. The counters live in that visitor and feed the closing summary.
 */
#include "internal/serverinstall/updater/repository_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/tree_walk.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Together with ServerRoots this maps only the path repositories.root; an absent value leaves the
// string empty, which the caller reads as not configured.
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

// One walk over open handles (base::WalkTree): every entry is looked at and
// re-owned through its own descriptor, so an entry swapped for a link or
// another file while the walk runs redirects nothing.
struct OwnershipWalk {
  std::ostream& out;
  const char* verb;
  bool dry_run;
  uid_t uid;
  gid_t gid;
  long inspected = 0;
  long corrected = 0;

  base::Error Visit(const base::TreeEntry& e, bool is_root) {
    ++inspected;
    // The root is counted but never changed, since its owner is the reference. Only the uid
    // decides: an entry with the right uid and another gid is left alone.
    if (is_root || e.st.st_uid == uid) return {};
    struct stat st = e.st;
    base::Fd fd;
    // A dry run judges by the walk's own stat data and opens nothing. A real run opens the entry
    // and takes fresh data, and the owner may turn out right by now.
    if (!dry_run) {
      // Judged again on the entry's own descriptor, which the change goes
      // through.
      base::Result<base::OpenedEntry> opened = e.open();
      if (!opened) return opened.error();
      st = opened->st;
      fd = std::move(opened->fd);
      if (st.st_uid == uid) return {};
    }
    // Directories are exempt because their link count normally exceeds 1 through "." and their
    // subdirectories.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      // Another name of this file may lie outside the tree.
      out << "WARN: not re-owning " << e.path << ": " << st.st_nlink << " hard links\n";
      return {};
    }
    ++corrected;
    // The limit applies to the printed lines only; further entries are still corrected and
    // counted.
    if (corrected <= kRepositoryOwnershipReportLimit) {
      out << "[REPO-OWNER] " << verb << " " << e.path << ": uid " << st.st_uid << " -> " << uid
          << "\n";
    }
    if (!dry_run &&
        ::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Wrapf(base::SystemError("lchown " + e.path, errno), "correct owner of {}: {}",
                         e.path);
    }
    return {};
  }
};

}  // namespace

// Returns an empty string when server.json is missing or names no root, and an error when the
// value is relative or cleans to "/". The cleaned form is returned, so "/srv/repos/" and
// "/srv/repos" give the same root.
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
  // O_NOFOLLOW refuses a root that is itself a link. Together with O_DIRECTORY that may be
  // reported as ENOTDIR or ELOOP, hence both are tested below.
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
  // A root directory owned by uid 0 says nothing about the intended account, and going on would
  // hand the entries to root, so this ends without an error.
  if (st.st_uid == 0) {
    *Out << "[REPO-OWNER] " << root
         << " is owned by root; repository ownership is not corrected (expected the repository "
            "worker's account)\n";
    return {};
  }
  OwnershipWalk walk{*Out, dry_run ? "would correct" : "corrected", dry_run, st.st_uid, st.st_gid};
  base::TreeWalkOptions options;
  if (repositoryWalkHook) options.before_descend = repositoryWalkHook;
  base::Error err = base::WalkTree(
      dir.get(), root,
      [&](const base::TreeEntry& e) { return walk.Visit(e, e.parent_fd < 0); }, options);
  // The summary comes before the error is returned, so a walk that stops early still tells how far
  // it got.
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
