// The upload reaper: one pass takes every ready upload out of the intake
// quarantine, checks it against its recorded size and digest, scans it, and
// commits it into its channel's shelf repository or moves it into the
// rejection storage, where its realm can list, hide and fetch it for 48
// hours. Every result is recorded as the upload's outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/uploadworker/index.hpp"
#include "internal/uploadworker/payload_copy.hpp"
#include "pkg/avscan/scan.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/storage/owner.hpp"

namespace torvex::uploadworker {

// The Subversion tools, run without a shell with the inherited environment;
// standard output and error are captured together.
struct Publisher {
  using Runner = std::function<base::Result<std::string>(
      const base::Context&, const std::string& program, const std::vector<std::string>& args)>;

  std::string SVNMucc;
  std::string SVNLook;
  Runner Run;  // empty: run starts the program itself

  // The output, and the failure to start or a non-zero exit. `fds` are
  // descriptors of this process that the child keeps as the same numbers
  // (the "/dev/fd/<n>" paths in `args`).
  [[nodiscard]] base::Result<std::string> run(const base::Context& ctx, const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<int>& fds = {}) const;
};

struct Result {
  std::int64_t Accepted = 0;
  std::int64_t Rejected = 0;
  std::int64_t Failed = 0;
  std::int64_t Unindexed = 0;
};

struct Reaper {
  publicshares::intake::Store Intake;
  std::shared_ptr<const publicshares::channel::Store> Channels;
  std::string ReposRoot;
  std::string TrashRoot;
  std::int64_t MaxTrashBytes = 0;
  std::shared_ptr<const avscan::Scanner> Scanner;
  uploadworker::Publisher Publisher;
  std::function<base::Time()> Now;
  // Told of each rejection entry a purge passes over because it cannot be
  // purged (an unreadable index, a stray file); the purge goes on.
  std::function<void(const base::Error&)> Notice;

  // One pass.
  [[nodiscard]] std::pair<uploadworker::Result, base::Error> Reap(const base::Context& ctx) const;

  // The rejection storage, each owning the trash root for its whole run.
  [[nodiscard]] base::Result<WaitingList> ListWaiting(const std::string& owner_realm,
                                                      base::Time now) const;
  [[nodiscard]] base::Error HideWaiting(const std::string& owner_realm,
                                        const std::string& upload_id, base::Time now) const;
  struct Fetched {
    Index Entry;
    std::string Payload;
    std::int64_t RemainingHours = 0;
  };
  [[nodiscard]] base::Result<Fetched> FetchWaiting(const std::string& owner_realm,
                                                   const std::string& upload_id,
                                                   base::Time now) const;
  // A test entry holding the EICAR test file; a zero `now` takes the clock.
  [[nodiscard]] base::Result<Index> SeedReject(const std::string& owner_realm,
                                               const std::string& name, base::Time now) const;
  [[nodiscard]] base::Error PurgeExpired(const base::Context& ctx, base::Time now) const;

  // Steps of the pass.
  [[nodiscard]] base::Error process(const base::Context& ctx,
                                    const publicshares::intake::Record& record) const;
  [[nodiscard]] base::Error fail(const publicshares::intake::Record& record,
                                 const base::Error& err) const;
  [[nodiscard]] base::Error reject(const base::Context& ctx,
                                   const publicshares::intake::Record& record,
                                   const publicshares::channel::UploadRecord& channel,
                                   PayloadCopy& payload, const std::string& detail) const;
  [[nodiscard]] base::Result<bool> exists(const base::Context& ctx, const std::string& repo,
                                          const std::string& rel) const;
  // The revision of `rel`'s last change when that commit carries this
  // upload's id, else 0: a commit that took effect although svnmucc failed.
  [[nodiscard]] base::Result<std::int64_t> committedBy(const base::Context& ctx,
                                                       const std::string& repo,
                                                       const std::string& rel,
                                                       const std::string& upload_id) const;
  [[nodiscard]] base::Result<std::int64_t> putFile(
      const base::Context& ctx, const std::string& repo, int payload, const std::string& rel,
      const std::string& message,
      const std::vector<std::pair<std::string, std::string>>& revprops) const;
  [[nodiscard]] base::Error putTree(const base::Context& ctx, const std::string& repo,
                                    const std::string& local, const std::string& rel,
                                    const std::string& message) const;
  [[nodiscard]] base::Time now() const;

  // The rejection storage's own steps; those taking the owner run inside it.
  [[nodiscard]] base::Result<publicshares::storage::Owner> ownTrash() const;
  [[nodiscard]] base::Error checkTrashBudget(const base::Context& ctx,
                                             const base::ConfinedDir& root,
                                             std::int64_t incoming) const;
  [[nodiscard]] base::Error purgeExpired(const base::Context& ctx, const base::ConfinedDir& root,
                                         base::Time now) const;
  [[nodiscard]] base::Result<std::pair<Index, std::string>> findIndex(
      const base::ConfinedDir& root, const std::string& upload_id,
      const std::string& owner_realm, base::Time now) const;
};

// The first "r<revision>" line of svnmucc's output; 0 when there is none.
[[nodiscard]] std::int64_t committedRevision(std::string_view output);
// The revision of the first entry of `svnlook history` output; 0 for none.
[[nodiscard]] std::int64_t historyRevision(std::string_view output);
// `root` without trailing "/", then each segment of `rel` percent-encoded.
[[nodiscard]] std::string appendURL(std::string_view root, std::string_view rel);
[[nodiscard]] std::string fileURL(std::string_view path);
// Streams the open file from its start through SHA-256: its size and
// digest must be the record's.
[[nodiscard]] base::Error verifyPayload(int fd, const publicshares::intake::Record& record);
// Exactly `size` bytes of `source` into <dir>/payload through .payload.tmp.
[[nodiscard]] base::Error copyFile(int source, int dir, const std::string& dir_label,
                                   std::int64_t size);
// Visible entries, in walk order; indexes that do not load are passed over.
[[nodiscard]] base::Result<std::vector<Index>> walkLiveIndexes(const base::ConfinedDir& root,
                                                               base::Time now);

}  // namespace torvex::uploadworker
