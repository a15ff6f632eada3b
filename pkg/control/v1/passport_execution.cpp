/*
 * Checks payloads and results for arming, settling and expiring a lock acquisition. Both records
 * go through check_execution, which tests the repository id, the path and then the comment. A
 * result is also held to the one state that belongs to its ticket type.
 */
#include "pkg/control/v1/passport_execution.hpp"

#include "pkg/control/v1/messages.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {
namespace {

constexpr std::size_t kMaxAcquisitionComment = 4096;
constexpr std::string_view kExpirySelectsComment = "expiry cannot select an acquisition comment";
constexpr std::string_view kInvalidComment = "invalid acquisition comment";
constexpr std::string_view kInvalidReceiptState = "invalid acquisition receipt state";

// The comment goes into a Subversion lock comment, one line of its own.
base::Error check_comment(std::string_view comment, bool expiry) {
  if (expiry) return comment.empty() ? base::Error() : Failure(kExpirySelectsComment);
  // The limit counts bytes: 4096 pass, 4097 fail. The explicit length 3 keeps the NUL in the set;
  // without it the literal would end there and no character would be searched for.
  if (comment.empty() || comment.size() > kMaxAcquisitionComment ||
      comment.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Failure(kInvalidComment);
  }
  return {};
}

base::Error check_execution(std::string_view repo_id, std::string_view path,
                            std::string_view comment, bool expiry) {
  if (base::Error err = validateUUID("repo_id", repo_id)) return err;
  if (base::Error err = validateLockReleasePath(path)) return err;
  return check_comment(comment, expiry);
}

}  // namespace

base::Error PassportExecutionPayload::Validate(bool expiry) const {
  return check_execution(repo_id, path, comment, expiry);
}

base::Error PassportExecutionResult::Validate(std::string_view type) const {
  // The payload is told whether it is an expiry, while a result works it out from the type.
  if (base::Error err = check_execution(repo_id, path, comment, type == kExpirePassportPath)) {
    return err;
  }
  std::string_view want;
  if (type == kArmPassportAcquisition) {
    want = kPassportArmed;
  } else if (type == kSettlePassportAcquisition) {
    want = kPassportClosed;
  } else if (type == kExpirePassportPath) {
    want = kPassportChecked;
  }
  // For a type outside the three, want stays empty, and the first test refuses even an empty
  // state.
  if (want.empty() || state != want) return Failure(kInvalidReceiptState);
  return {};
}

}  // namespace torvex::control::v1
