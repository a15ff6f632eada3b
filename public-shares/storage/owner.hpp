// Exclusive ownership of a maintained root by one process: an exclusive,
// non-blocking flock on "<root>/.maintenance.lock", held until Close or the
// end of the process. A second owner, in this process or another, fails at
// once.
#pragma once

#include <optional>
#include <string>

#include "base/confined_dir.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::publicshares::storage {

inline constexpr char kMaintenanceLock[] = ".maintenance.lock";

class Owner {
 public:
  Owner(Owner&&) = default;
  Owner& operator=(Owner&&) = default;

  // The owned root; valid until Close.
  [[nodiscard]] const base::ConfinedDir& dir() const { return *root_; }

  // Releases the lock, then the root handle.
  base::Error Close();

 private:
  friend base::Result<Owner> Own(const std::string& root);
  Owner(base::ConfinedDir root, base::Fd lock) : root_(std::move(root)), lock_(std::move(lock)) {}

  std::optional<base::ConfinedDir> root_;
  base::Fd lock_;
};

// Takes ownership of `root`: an absolute path other than "/", a real
// directory (not a link) without group or other permission bits, whose
// lock file, when present, is a private regular file.
base::Result<Owner> Own(const std::string& root);

}  // namespace torvex::publicshares::storage
