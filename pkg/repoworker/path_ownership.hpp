// Who owns a file of a data repository, from the repository's Subversion
// history: the owner realm, unless a client of a realm holding an active
// "rw" grant created the file after the grant's boundary revision.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/pathownership/snapshot.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {

extern const base::Error ErrPathOwnerUnavailable;  // "authoritative path owner is unavailable"

// What the passport replacement authority asks before a lock takeover.
class PassportPathOwners {
 public:
  virtual ~PassportPathOwners() = default;
  [[nodiscard]] virtual base::Result<std::string> PathOwner(const base::Context& ctx,
                                                           const std::string& repo_id,
                                                           const std::string& path) const = 0;
};

struct SVNPathOwners : PassportPathOwners {
  std::string SVN;               // absolute path of the svn client
  std::string RepositoriesRoot;  // absolute; one directory per repo id
  std::string ServiceWC;         // absolute
  std::string CacheRoot;         // absolute, or empty for no history cache

  SVNPathOwners() = default;
  SVNPathOwners(std::string svn, std::string repositories_root, std::string service_wc,
                std::string cache_root = {})
      : SVN(std::move(svn)),
        RepositoriesRoot(std::move(repositories_root)),
        ServiceWC(std::move(service_wc)),
        CacheRoot(std::move(cache_root)) {}

  // Head revision, UUID and history identity of the repository.
  [[nodiscard]] base::Result<RepositoryRevision> Head(const base::Context& ctx,
                                                      const std::string& repo_id) const;
  // Every file at the head with its object identity and owning realm.
  [[nodiscard]] base::Result<pathownership::Snapshot> Snapshot(const base::Context& ctx,
                                                               const std::string& repo_id) const;
  [[nodiscard]] base::Result<std::string> PathOwner(const base::Context& ctx,
                                                   const std::string& repo_id,
                                                   const std::string& path) const override;
};

// The history identity of the repository directory `root` whose UUID is
// `expected_uuid`: a digest of the directory's device and inode and of
// db/uuid; empty for a repository that is not FSFS.
[[nodiscard]] base::Result<std::string> repositoryHistoryIdentity(const std::string& root,
                                                                  const std::string& expected_uuid);

}  // namespace torvex::repoworker
