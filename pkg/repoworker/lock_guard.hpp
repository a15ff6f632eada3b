// The repository directory rules that the lock guard hooks and the archive
// gates share.
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::repoworker {

// A directory is a repository when its `format` is a regular file and its
// `db` a directory, both looked at through symbolic links; anything that
// cannot be examined is not one.
bool validRepo(const std::string& path);

// <repository>/hooks of an absolute, valid repository ("lock guards require
// an absolute SVN repository") whose directory and hooks directory are real
// directories, not symbolic links ("lock guard repository and hooks must be
// real directories"); an examination error is returned unchanged.
base::Result<std::string> lockGuardDirectory(const std::string& repository);

}  // namespace torvex::repoworker
