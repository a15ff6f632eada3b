/*
 * Derives each message id from the mail's own parts, so queueing the same mail again arrives at
 * the same job file. The public functions differ in the parts they pass, their order and a literal
 * tag.
 */
#include "pkg/repoworker/channel_mail_queue.hpp"

#include <initializer_list>

#include "base/hash.hpp"
#include "base/uuid.hpp"

namespace torvex::repoworker {

namespace {

std::string messageID(std::initializer_list<std::string_view> parts) {
  std::string input;
  bool first = true;
  for (std::string_view part : parts) {
    // Without the separator "ab", "c" and "a", "bc" would hash alike.
    if (!first) input.push_back('\0');
    first = false;
    input.append(part);
  }
  return base::NewSha1Uuid(base::kNamespaceOid, base::AsBytes(base::Sha256(input))).to_string();
}

}  // namespace

std::string publicShareInvitationMessageID(std::string_view channel_id, std::string_view address,
                                           std::string_view token) {
  return messageID({channel_id, address, token});
}

std::string uploadInvitationMessageID(std::string_view channel_id, std::string_view address,
                                      std::string_view token) {
  return messageID({channel_id, "upload", address, token});
}

std::string resendMessageID(std::string_view channel_id, std::string_view resend_operation_id,
                            std::string_view address) {
  // The token is no part of this id, so a resend with another token meets the earlier job or
  // receipt instead of passing as a new mail.
  return messageID({channel_id, "resend", resend_operation_id, address});
}

std::string recipientCodeMessageID(std::string_view channel_id, std::string_view epoch,
                                   std::string_view address) {
  return messageID({channel_id, "otp", epoch, address});
}

}  // namespace torvex::repoworker
