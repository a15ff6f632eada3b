// The server side of an upload: windows appended to the generation's
// partial payload at its durable offset, the digest checked once every byte
// is durable, and the publication on commit. One request per call; all
// state lives in the journal, the queue, the ledger and the repository.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/whaleworker/authority.hpp"
#include "internal/whaleworker/journal.hpp"
#include "internal/whaleworker/path_queue.hpp"
#include "internal/whaleworker/publisher.hpp"
#include "internal/whaleworker/stream_copy.hpp"
#include "pkg/repoworker/reservation.hpp"
#include "pkg/vadir/v1/frame.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::whaleworker {

// A generation that saw no save and no promotion to holder for this long,
// and whose window lock is free, is cancelled when met.
inline constexpr base::Duration kAbandonAfter = std::chrono::hours(24);
// The journal is swept for abandoned generations at most this often.
inline constexpr base::Duration kSweepEvery = std::chrono::hours(1);

using ReadyCallback = std::function<base::Error(const vadir::v1::Result&)>;
using PutAnswer = std::pair<vadir::v1::Result, base::Error>;

struct PutService {
  whaleworker::Journal Journal;
  std::shared_ptr<const whaleworker::Authority> Authority;
  std::shared_ptr<repoworker::ReservationLedger> Reservations;
  std::shared_ptr<whaleworker::Publisher> Publisher;
  PathQueue Queue;
  std::function<base::Time()> Now;  // unset: the system clock
  base::Duration IdleLimit = kIdleLimit;
  base::Duration AbandonAfter = kAbandonAfter;
  base::Duration SweepEvery = kSweepEvery;

  PutAnswer ServeWindow(const base::Context& ctx, std::string_view client_id,
                        vadir::v1::BufferedReader& payload, const ReadyCallback& ready,
                        const vadir::v1::Request& request) const;
  PutAnswer Status(const base::Context& ctx, std::string_view client_id,
                   const vadir::v1::Identity& identity) const;
  PutAnswer Commit(const base::Context& ctx, std::string_view client_id,
                   const vadir::v1::Identity& identity) const;

 private:
  base::Result<RepositoryAccess> authorize(const base::Context& ctx, std::string_view client_id,
                                           std::string_view repo_id, bool write) const;
  base::Result<Record> requireRecord(const vadir::v1::Identity& identity) const;
  base::Error reserve(const base::Context& ctx, const Record& record) const;
  base::Error prepareCommit(const std::string& payload_path, Record& record) const;
  PutAnswer commitLocked(const base::Context& ctx, std::string_view client_id,
                         const vadir::v1::Identity& identity) const;
  base::Error cleanup(const vadir::v1::Identity& identity) const;
  // Abandoned generations: the path's holder when a claim waits behind it,
  // and the whole journal at most every SweepEvery.
  bool reclaimHolder(const base::Context& ctx, const vadir::v1::Identity& waiter,
                     const std::string& repository_path) const;
  void sweep(const base::Context& ctx, std::string_view client_id) const;
  bool cancelIfAbandoned(const base::Context& ctx, const vadir::v1::Identity& identity,
                         const std::string& holder_since, const std::string& repository_path) const;
  [[nodiscard]] base::Time now() const;
};

// The result of a generation record.
vadir::v1::Result ResultOf(const Record& record);

// SHA-256 (lower-case hex) and byte count of a whole file, read once.
base::Result<std::pair<std::string, std::int64_t>> digestFile(const std::string& path);

}  // namespace torvex::whaleworker
