// The writing side of session leases: the claim a supervised session makes,
// the lease it holds while it runs, and the removal of leases, by their
// session or by the orphan pass once the session's process is gone.
//
// A lease is removed only when everything in it is recognised: revoke.fifo,
// session.json, and (in the orphan pass only) leftover temporary files of
// the record write. Anything else keeps the lease on disk for an operator.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "pkg/activation/sessions.hpp"

namespace torvex::activation {

// The lease of one running session. A default-constructed lease is absent.
class SessionLease {
 public:
  SessionLease() = default;
  SessionLease(SessionMetadata metadata, std::string dir, base::Fd fifo)
      : Metadata(std::move(metadata)), Dir(std::move(dir)), fifo_(std::move(fifo)) {}
  SessionLease(SessionLease&&) noexcept = default;
  SessionLease& operator=(SessionLease&&) noexcept = default;

  SessionMetadata Metadata;
  std::string Dir;

  // One non-blocking read of the pipe: any byte means revoked (and is
  // consumed). "session lease is closed" for an absent or closed lease.
  [[nodiscard]] base::Result<bool> Revoked();

  // Closes the pipe (once) and removes the lease; takes no lock. An absent
  // lease is a no-op.
  base::Error Close();

  // The pipe descriptor, -1 once closed (a supervisor may poll on it).
  [[nodiscard]] int fifo_fd() const { return fifo_.get(); }

 private:
  base::Fd fifo_;
};

// What a lease directory holds, as far as removal is concerned; paths empty
// when the entry is absent.
struct SessionLeaseArtifacts {
  std::string metadata;
  std::string fifo;
  // Leftover record-write temporaries; only ever filled when asked for.
  std::vector<std::string> temporaries;
};

// Whether `name` has the form of the store's temporary record files
// (".activation-<random>.tmp").
bool storeTemporaryName(std::string_view name);

// The safety check before every removal. With `accept_temporaries`,
// private regular files named like the store's temporaries are listed in
// `temporaries` instead of refusing the lease.
base::Result<SessionLeaseArtifacts> inspectSessionLeaseArtifacts(
    const std::string& lease_directory, bool accept_temporaries = false);

// Removes a lease that passes the inspection; a missing one is done.
base::Error removeSessionLease(const std::string& lease_directory,
                               bool accept_temporaries = false);

// The path must be absolute; a missing one is created (0700, with parents);
// then it must be a private directory.
base::Error validateSessionRoot(const std::string& path);

// 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> newSessionID(const base::RandomSource& random = base::RandomBytes);

// Makes a lease directory with its record and pipe; the pipe stays open in
// the returned lease. On a failure after the directory exists, the
// directory is removed again.
base::Result<SessionLease> createSessionLease(const std::string& session_root,
                                              SessionMetadata metadata,
                                              const base::RandomSource& random = base::RandomBytes);

// Removes the leases whose process is gone; the count removed and the first
// error met (an error never stops the pass). The caller holds the activation
// lock, so no lease is being made meanwhile: a lease without a reader whose
// extra entries are only record-write temporaries is a claim that died and
// is removed too.
std::pair<int, base::Error> cleanupOrphanedSessionLeases(const std::string& session_root);

}  // namespace torvex::activation
