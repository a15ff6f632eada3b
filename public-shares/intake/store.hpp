// The reaper's side of the upload intake quarantine: one directory per
// upload under Root, named by its canonical upload id, holding payload,
// meta.json and a marker, READY or PROCESSING. Every change of the markers
// and of the set of directories runs under <Root>/.intake-budget.lock.
//
// The link web program's account writes the quarantine, so nothing here
// follows a link: every name is resolved below a confined handle of Root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bufio.hpp"
#include "base/confined_dir.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "public-shares/intake/record.hpp"

namespace torvex::publicshares::intake {

inline constexpr char kBudgetLock[] = ".intake-budget.lock";
inline constexpr char kReadyMarker[] = "READY";
inline constexpr char kProcessingMarker[] = "PROCESSING";
inline constexpr char kPayloadFile[] = "payload";
inline constexpr char kRecordFile[] = "meta.json";
inline constexpr char kReservedFile[] = "RESERVED";
inline constexpr char kReceivingLease[] = ".receiving-v1.lock";
inline constexpr char kPayloadTemp[] = ".payload.tmp";
inline constexpr char kRecordTemp[] = ".meta.json.tmp";

// The claim of one upload: an exclusive flock on its PROCESSING marker,
// held until the upload is removed or released. A claim whose holder died
// is free again, and the next pass returns the upload to READY.
class ClaimLease {
 public:
  ClaimLease() = default;
  explicit ClaimLease(base::Fd marker) : marker_(std::move(marker)) {}
  // Drops the claim.
  void Close() { (void)marker_.close(); }

 private:
  base::Fd marker_;
};

struct Store {
  std::string Root;  // absolute

  // The receiving side; the reaper sets only Root.
  std::int64_t MaxBytes = 0;              // 1 to 2^40; also reserved per upload
  std::int64_t MaxUploadsPerChannel = 0;  // 0: no limit
  std::int64_t MaxQuarantineBytes = 0;    // 0: no limit
  std::function<base::Time()> Now;        // unset: the system clock
  // When set, Accept runs under the shared receive barrier and calls it
  // before the copy, before every read of the body and before READY.
  std::function<base::Error()> CheckWrite;
  std::optional<base::Context> ReceiveContext;  // ends the barrier wait
  std::string RelativePath;                     // the uploader's folder path, or empty

  // Receives one uploaded file into a new upload directory and marks it
  // READY. On failure nothing of the upload is left behind.
  [[nodiscard]] base::Result<Record> Accept(const std::string& channel_id, const std::string& alias,
                                            const std::string& slug, const std::string& token_sha256,
                                            const std::string& file_name,
                                            const base::ByteSource& body) const;

  // Ready uploads in directory-name order: those with a READY marker whose
  // meta.json (a regular file of at most 16384 bytes, not a link) decodes with
  // upload_id equal to the directory name and state "ready". Others,
  // unreadable ones included, are passed over. A missing root lists none.
  [[nodiscard]] base::Result<std::vector<Record>> ListReady() const;
  // READY renamed to PROCESSING under the budget lock, and the marker
  // locked; fails when READY is absent (someone else claimed it).
  [[nodiscard]] base::Result<ClaimLease> Claim(const std::string& upload_id) const;
  // PROCESSING renamed back to READY under the budget lock.
  [[nodiscard]] base::Error Release(const std::string& upload_id) const;
  // Every PROCESSING upload whose claim is not held returned to READY, under
  // the budget lock. Uploads that cannot be examined are passed over.
  [[nodiscard]] base::Error ReleaseAbandoned() const;
  // <Root cleaned>/<upload_id>/payload, without any test.
  [[nodiscard]] std::string PayloadPath(const std::string& upload_id) const;
  // The payload opened read-only: a regular file reached without a link.
  [[nodiscard]] base::Result<base::Fd> OpenPayload(const std::string& upload_id) const;
  // The upload's directory removed with everything in it, under the budget
  // lock, following no link. A missing root or directory is success.
  [[nodiscard]] base::Error Remove(const std::string& upload_id) const;

  // Runs `function` holding the exclusive budget lock, waiting as long as
  // needed.
  [[nodiscard]] base::Error withBudgetLock(const std::function<base::Error()>& function) const;

  // The receive itself, without the barrier.
  [[nodiscard]] base::Result<Record> accept(const std::string& channel_id, const std::string& alias,
                                            const std::string& slug, const std::string& token_sha256,
                                            const std::string& file_name,
                                            const base::ByteSource& body) const;
  // Under the budget lock: the sweep, the reservation and the new upload
  // directory with its locked lease.
  [[nodiscard]] base::Result<base::Fd> beginReceive(const base::ConfinedDir& root,
                                                    const std::string& upload_id,
                                                    const std::string& channel_id) const;
  [[nodiscard]] base::Error reserveLocked(const base::ConfinedDir& root, const std::string& upload_id,
                                          const std::string& channel_id) const;
  [[nodiscard]] bool budgetInForce() const {
    return MaxUploadsPerChannel > 0 || MaxQuarantineBytes > 0;
  }
  [[nodiscard]] base::Time now() const;
};

// The upload directory `upload_id` and everything in it removed through the
// root's handle, following no link; the caller holds the budget lock.
[[nodiscard]] base::Error removeUploadLocked(const base::ConfinedDir& root,
                                             const std::string& upload_id);

}  // namespace torvex::publicshares::intake
