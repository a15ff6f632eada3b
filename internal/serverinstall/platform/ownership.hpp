// Owner and group of installed files: names resolved to ids, the ids of an
// existing path read, ids applied; never through a symbolic link.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace torvex::serverinstall::platform {

struct Ownership {
  std::int64_t UID = 0;
  std::int64_t GID = 0;

  friend bool operator==(const Ownership&, const Ownership&) = default;
};

class OwnershipManager {
 public:
  virtual ~OwnershipManager() = default;
  // Sets owner and group of the path itself (a link is not followed).
  virtual base::Error Apply(const std::string& path, const Ownership& ownership) const = 0;
  // The ids of a user and a group, by name.
  virtual base::Result<Ownership> Resolve(const std::string& owner,
                                          const std::string& group) const = 0;
  // The ids of the path itself (a link is not followed).
  virtual base::Result<Ownership> Stat(const std::string& path) const = 0;
};

// The host's user and group databases and file system. Errors: "lookup
// owner %q: <cause>", "lookup group %q: <cause>", "bad uid %q for <name>"
// (an id outside 0 .. 2^31-1), "lstat <path>: ...", "lchown <path>: ...".
class SystemOwnership final : public OwnershipManager {
 public:
  base::Error Apply(const std::string& path, const Ownership& ownership) const override;
  base::Result<Ownership> Resolve(const std::string& owner,
                                  const std::string& group) const override;
  base::Result<Ownership> Stat(const std::string& path) const override;
};

}  // namespace torvex::serverinstall::platform
