/*
 * Keeps a resend from being mailed twice. A receipt named after the message id holds the digest of
 * the mail that went out, and a later check compares that digest with the job at hand.
 */
#include "pkg/repoworker/channel_mail_claim.hpp"

#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"

namespace torvex::repoworker {

namespace {

struct SentReceipt {
  std::string digest;
  static auto json_members() { return std::tuple{base::json::Member("digest", &SentReceipt::digest)}; }
};

}  // namespace

base::Result<bool> resendAlreadySent(const std::string& root, std::string_view message_id,
                                     const std::string& digest, const base::Error& conflict) {
  // One receipt format and reader for both outboxes.
  base::Result<std::string> sent = UploadChannelOutbox{root}.sentDigest(message_id);
  if (!sent) {
    // A missing receipt alone means "not sent". Other read errors fail the call, so an unreadable
    // receipt does not lead to a second mail.
    if (sent.error().is(base::ErrNotExist)) return false;
    return base::Fail(sent.error());
  }
  if (*sent != digest) return base::Fail(conflict);
  return true;
}

base::Error writeSentReceipt(const std::string& root, std::string_view message_id,
                             const std::string& digest) {
  if (base::Error e = durable::MkdirAll(root + "/sent", 0700)) return e;
  return atomicJSON(root + "/sent/" + std::string(message_id) + ".json", SentReceipt{digest});
}

}  // namespace torvex::repoworker
