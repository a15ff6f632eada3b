// The reaper's side of the upload intake quarantine: one directory per
// upload under Root, named by its canonical upload id, holding payload,
// meta.json and a marker, READY or PROCESSING. Every change of the markers
// and of the set of directories runs under <Root>/.intake-budget.lock.
//
// The link web program's account writes the quarantine, so nothing here
// follows a link: every name is resolved below a confined handle of Root.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "public-shares/intake/record.hpp"

namespace torvex::publicshares::intake {

inline constexpr char kBudgetLock[] = ".intake-budget.lock";
inline constexpr char kReadyMarker[] = "READY";
inline constexpr char kProcessingMarker[] = "PROCESSING";
inline constexpr char kPayloadFile[] = "payload";
inline constexpr char kRecordFile[] = "meta.json";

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

  // Ready uploads in directory-name order: those with a READY marker whose
  // meta.json (a regular file of at most 64 KiB, not a link) decodes with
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
};

}  // namespace torvex::publicshares::intake
