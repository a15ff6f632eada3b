// The public share channel store: the records of every public share under
// the public share state root. This is its reading side, which the
// serving-state program uses; it takes no file lock, since every write is a
// rename of a complete file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/channel/share_record.hpp"

namespace torvex::publicshares::channel {

extern const base::Error ErrNotFound;   // "public share channel not found"
extern const base::Error ErrForbidden;  // "public share channel is not owned by requester"

// What the store asks of the service authority. The store never looks into
// the errors: any error is a refusal.
class RepositoryAuthority {
 public:
  virtual ~RepositoryAuthority() = default;
  // None when the realm is active and owns the active repository.
  [[nodiscard]] virtual base::Error OwnsActiveRepository(const std::string& realm_id,
                                                         const std::string& repo_id) const = 0;
};

struct Store {
  std::string Root;  // absolute: the public share state root
  std::shared_ptr<const RepositoryAuthority> Authority;
  mutable std::mutex mu;  // held by every public operation for its whole run

  // The realm's channels that are not deleted on the given repositories,
  // in file name order. Every repository must be an active one of the
  // realm, else the whole call is ErrForbidden; no repositories read
  // nothing.
  [[nodiscard]] base::Result<std::vector<Record>> ListOwnedRepositories(
      const base::Context& ctx, const std::string& realm_id,
      const std::vector<std::string>& repo_ids) const;
};

}  // namespace torvex::publicshares::channel
