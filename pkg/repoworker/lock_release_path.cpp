/*
 * Turns the yes-or-no lock value checks of clientview into errors with one fixed message each, so
 * that this package and the client views apply the same rules.
 */
#include "pkg/repoworker/lock_release_path.hpp"

#include "pkg/clientview/lock_values.hpp"

namespace torvex::repoworker {
namespace {

const base::Error ErrLockReleasePath =
    base::Error::New("lock release path must be canonical and repository-relative");
const base::Error ErrObservedLockID = base::Error::New("lock release observed lock ID is invalid");

}  // namespace

base::Error validateLockReleasePath(std::string_view path) {
  // A default-constructed Error means success.
  return clientview::ValidLockPath(path) ? base::Error() : ErrLockReleasePath;
}

base::Error validateObservedLockID(std::string_view id) {
  return clientview::ValidObservedLockID(id) ? base::Error() : ErrObservedLockID;
}

}  // namespace torvex::repoworker
