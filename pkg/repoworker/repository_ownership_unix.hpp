// Every entry of a repository tree must belong to the account that deletes
// the repository; the check names the first one that does not and the
// command that repairs the tree.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace torvex::repoworker {

// The payload of the error CheckRepositoryOwnership returns for a foreign
// entry; callers find it with `err.as<RepositoryOwnershipError>()`.
struct RepositoryOwnershipError {
  std::string Repo;   // the repository directory as the caller passed it
  std::string Path;   // the entry relative to Repo, "." for Repo itself
  uid_t UID = 0;      // the entry's owner
  uid_t WantUID = 0;  // the effective user id of the checking process

  // "repository file <Path> is owned by <label>, not by <label> that runs the
  // repository worker; the server installer corrects it, or: chown -R <name>
  // <Repo>"
  [[nodiscard]] std::string Error() const;
};

// The login name of `uid`, or the id in decimal when it has no account.
std::string uidName(uid_t uid);
// "<name> (uid <n>)", or "uid <n>" when the account has no name.
std::string uidLabel(uid_t uid);

// Walks the tree from `repo` itself, depth first, each directory's entries in
// name order, without following symbolic links, and stops at the first entry
// whose owner is not the effective user: a RepositoryOwnershipError. Errors of
// the walk itself (a missing `repo` included) are returned unchanged.
base::Error CheckRepositoryOwnership(const std::string& repo);

}  // namespace torvex::repoworker
