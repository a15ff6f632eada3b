// What a client may do with a repository in a large-file transfer.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::whaleworker {

struct RepositoryAccess {
  std::string RepositoryPath;  // absolute directory of the repository
  std::string Access;          // "r" or "rw"
};

class Authority {
 public:
  virtual ~Authority() = default;
  virtual base::Result<RepositoryAccess> ResolveVadir(const base::Context& ctx,
                                                      std::string_view client_id,
                                                      std::string_view repo_id) const = 0;
};

}  // namespace torvex::whaleworker
