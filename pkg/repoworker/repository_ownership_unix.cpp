/*
 * Walks a repository tree recursively, comparing each entry's owner with the effective user, and
 * turns the first mismatch into a typed error with a readable message. Any error ends the
 * recursion at once and passes up unchanged.
 */
#include "pkg/repoworker/repository_ownership_unix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/users.hpp"

namespace torvex::repoworker {

std::string RepositoryOwnershipError::Error() const {
  return fmt::format(
      "repository file {} is owned by {}, not by {} that runs the repository worker; the server "
      "installer corrects it, or: chown -R {} {}",
      Path, uidLabel(UID), uidLabel(WantUID), uidName(WantUID), Repo);
}

std::string uidName(uid_t uid) {
  base::Result<base::UserInfo> user = base::LookupUserById(uid);
  if (!user || user->name.empty()) return std::to_string(uid);
  return user->name;
}

// A name equal to the decimal id means the lookup fell back: 1000 gives "uid 1000", or "deploy
// (uid 1000)" if that account exists.
std::string uidLabel(uid_t uid) {
  const std::string name = uidName(uid);
  if (name != std::to_string(uid)) return fmt::format("{} (uid {})", name, uid);
  return fmt::format("uid {}", uid);
}

namespace {

// Holds a reference to the path, so the caller's string must outlive the walk.
struct Walk {
  const std::string& repo;
  uid_t want;

  base::Error visit(const std::string& full, const std::string& rel) const {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return base::SystemError("lstat " + full, errno);
    // Checked before the directory is listed, so a foreign directory is reported by owner and not
    // as a read failure.
    if (st.st_uid != want) {
      RepositoryOwnershipError found{.Repo = repo, .Path = rel, .UID = st.st_uid, .WantUID = want};
      // Built before found is moved from on the next line.
      std::string text = found.Error();
      return base::Error::Typed(std::move(found), std::move(text));
    }
    if (!S_ISDIR(st.st_mode)) return {};
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(full);
    if (!entries) return entries.error();
    for (const base::DirEntry& entry : *entries) {
      const std::string& name = entry.name;
      // Keeps "./" out of reported paths: "db" under the root, then "db/revs".
      const std::string child_rel = rel == "." ? name : rel + "/" + name;
      if (base::Error err = visit(full + "/" + name, child_rel)) return err;
    }
    return {};
  }
};

}  // namespace

base::Error CheckRepositoryOwnership(const std::string& repo) {
  const Walk walk{repo, ::geteuid()};
  return walk.visit(repo, ".");
}

}  // namespace torvex::repoworker
