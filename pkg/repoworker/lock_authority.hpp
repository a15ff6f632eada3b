// The lock authority: the server's only view of a live Subversion lock in a
// user repository and its only way of removing one, through `svnadmin
// lslocks` and `svnadmin unlock` on the repository directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

// What the authority saw of one live lock.
struct LockReleaseObservation {
  std::string ObservedLockID;  // the lock token
  std::string HolderClientID;  // the lock owner, a client installation id
  std::string HolderRealmID;   // the passport's realm_id; empty without one

  friend bool operator==(const LockReleaseObservation&, const LockReleaseObservation&) = default;
};

// One lock as `svnadmin lslocks` lists it; Path begins with "/" and
// Comment is the comment's lines joined with line feeds.
struct svnAdminLock {
  std::string Path;
  std::string Token;
  std::string Owner;
  std::string Comment;

  friend bool operator==(const svnAdminLock&, const svnAdminLock&) = default;
};

// What InspectLock answers for one path of a repository looked at before.
using RepositoryLockLookup = std::function<base::Result<std::optional<LockReleaseObservation>>(
    const std::string& path)>;

// How the worker and the maintenance sweep look at locks. No observation
// and no error: the path is not locked.
class LockReleaseAuthority {
 public:
  virtual ~LockReleaseAuthority() = default;
  [[nodiscard]] virtual base::Result<std::optional<LockReleaseObservation>> InspectLock(
      const base::Context& ctx, const std::string& repo_id, const std::string& path) const = 0;
  // For callers asking about many paths of one repository: looks at its
  // locks once, and the lookup answers each path from that look as
  // InspectLock would. By default each answer is an InspectLock of its own.
  // The lookup must not outlive this authority.
  [[nodiscard]] virtual base::Result<RepositoryLockLookup> InspectRepositoryLocks(
      const base::Context& ctx, const std::string& repo_id) const;
};

// Runs a program with its arguments and returns its standard output.
using LockAuthorityRunner = std::function<base::Result<std::string>(
    const base::Context&, const std::string& program, const std::vector<std::string>& args)>;

// Runs svnadmin bounded by `ctx` inside the repository directory named by
// the arguments, with this process's environment and a UTF-8 C locale (the
// plain C locale mangles non-ASCII comments and refuses non-ASCII paths);
// a failure to start or a non-zero exit status is the error.
base::Result<std::string> runLockAuthorityCommand(const base::Context& ctx,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args);

struct SVNAdminLockAuthority final : LockReleaseAuthority {
  std::string SVNAdmin;          // absolute path of svnadmin
  std::string RepositoriesRoot;  // absolute; one repository per id below it
  LockAuthorityRunner Run;       // unset: runLockAuthorityCommand

  base::Result<std::optional<LockReleaseObservation>> InspectLock(
      const base::Context& ctx, const std::string& repo_id,
      const std::string& path) const override;
  // One `svnadmin lslocks` of the whole repository; when that fails or its
  // output cannot be read, one per path as InspectLock.
  base::Result<RepositoryLockLookup> InspectRepositoryLocks(
      const base::Context& ctx, const std::string& repo_id) const override;

  // The repository directory of `repo_id`, after checking the settings and
  // the id.
  [[nodiscard]] base::Result<std::string> repositoryDir(const std::string& repo_id) const;
  // repositoryDir, after checking the locked path too.
  [[nodiscard]] base::Result<std::string> repositoryPath(const std::string& repo_id,
                                                         const std::string& path) const;
  // The lock on exactly `path`, or none; its owner is a client UUID.
  [[nodiscard]] base::Result<std::optional<svnAdminLock>> inspectSVNLock(
      const base::Context& ctx, const std::string& repo_id, const std::string& path) const;
  // Removes the lock only while it is still `token`, held by `holder`; the
  // repository's unlock hooks run.
  [[nodiscard]] base::Error unlockIfCurrent(const base::Context& ctx, const std::string& repo_id,
                                            const std::string& path, const std::string& holder,
                                            const std::string& token) const;

 private:
  [[nodiscard]] LockAuthorityRunner runner() const;
};

// The one lock of `svnadmin lslocks` output; white space alone is no lock.
// A comment is exactly the number of lines its header names, blank ones
// too, so a comment ending in a line feed reads back as written.
base::Result<std::optional<svnAdminLock>> parseSVNAdminLock(std::string_view output);

// Every lock of `svnadmin lslocks` output, in its order; each as
// parseSVNAdminLock reads one.
base::Result<std::vector<svnAdminLock>> parseSVNAdminLocks(std::string_view output);

// "Comment (N line):" or "Comment (N lines):" with N from 0 to 1024.
base::Result<std::int64_t> parseSVNAdminCommentLineCount(std::string_view header);

}  // namespace torvex::repoworker
