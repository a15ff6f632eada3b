/*
 * Checks the request to prepare a passport replacement and the result that answers it. Both
 * validators stop at the first failure and leave the form of ids, paths and lock ids to shared
 * helpers; what they add is the exact match of mode and state.
 */
#include "pkg/control/v1/passport_replacement.hpp"

#include "pkg/control/v1/text.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {
namespace {

constexpr std::string_view kInvalidMode = "passport replacement mode must be renew or migrate";
constexpr std::string_view kNotReservation = "passport preparation is not a reservation";

}  // namespace

base::Error PreparePassportReplacementPayload::Validate() const {
  if (base::Error err = validateUUID("repo_id", repo_id)) return err;
  if (base::Error err = validateUUID("passport_id", passport_id)) return err;
  // All three ids are tested before the path, although the path is the second member of the
  // record.
  if (base::Error err = validateUUID("instance_uid", instance_uid)) return err;
  if (base::Error err = validateLockReleasePath(path)) return err;
  if (base::Error err = validateObservedLockID(observed_lock_id)) return err;
  // Matched exactly, so "Renew" and an empty mode both fail.
  if (mode != kReplacementRenew && mode != kReplacementMigrate) return Failure(kInvalidMode);
  return {};
}

base::Error PreparePassportReplacementResult::Validate() const {
  if (base::Error err = validateUUID("repo_id", repo_id)) return err;
  if (base::Error err = validateLockReleasePath(path)) return err;
  if (base::Error err = validateObservedLockID(observed_lock_id)) return err;
  if (state != kPreparationPrepared) return Failure(kNotReservation);
  return {};
}

}  // namespace torvex::control::v1
