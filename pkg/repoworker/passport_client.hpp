// The passport replacement authority: who may replace or take a passport
// lock, the client lookup that path ownership shares, and the release of
// the observed old lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/passport_replacement.hpp"
#include "pkg/repoworker/lock_authority.hpp"
#include "pkg/repoworker/path_ownership.hpp"
#include "pkg/repoworker/session.hpp"

namespace torvex::repoworker {

extern const base::Error ErrPassportReplacementDenied;  // "passport replacement is not authorized"
// "passport replacement token is no longer current"
extern const base::Error ErrPassportReplacementStale;

struct passportClientIdentity {
  std::string schema;
  std::string client_id;
  std::string realm_id;
  std::string state;
};

struct PassportReplacementAuthority {
  SVNAdminLockAuthority Locks;
  std::string ServiceWC;
  std::shared_ptr<const PassportPathOwners> PathOwners;  // absent: migrations refused
  std::function<base::Time()> Now;                       // absent: the system clock

  // The client record of an active or revoked client whose realm id is a
  // UUID; read and decode failures pass through, any other mismatch is
  // ErrPassportReplacementDenied.
  [[nodiscard]] base::Result<passportClientIdentity> client(const std::string& client_id) const;

  // The session's client and realm are active.
  [[nodiscard]] base::Error authorizePassportCleanup(const Session& session) const;
  // The session may read (or, with `write`, write) the repository: its own
  // realm's, or through an active grant. An archive that blocks writes is
  // ErrArchiveReadOnly; every other refusal ErrPassportReplacementDenied.
  [[nodiscard]] base::Error authorizeAccess(const Session& session, bool write,
                                            const std::string& repo_id) const;
  // Checks the replacement and releases the observed old lock.
  [[nodiscard]] base::Error Prepare(const base::Context& ctx, const Session& session,
                                    const control::v1::PreparePassportReplacementPayload& p) const;

  [[nodiscard]] base::Time now() const;
};

}  // namespace torvex::repoworker
