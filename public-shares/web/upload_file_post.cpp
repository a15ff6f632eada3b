/*
 * Takes one upload POST from authority check to receipt. uploadFilePost checks the grant where the
 * channel needs one, then lets readUploadParts walk the multipart form over a size-capped body.
 * When the file part arrives, a callback checks the rights gathered so far in the shared
 * uploadFields and streams the data into a per-request copy of the intake store, which is given
 * uploadWriteCheck to ask the backend again. The resulting verdict picks the answer: 503 for lack
 * of room or held writes, a not-found page for other refusals, or a receipt as JSON or HTML.
 */
#include "public-shares/web/upload_file_post.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/storagewatch/gate.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/intake/errors.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/plain_answers.hpp"
#include "public-shares/web/step_form.hpp"
#include "public-shares/web/upload_grant.hpp"
#include "public-shares/web/upload_pages.hpp"

namespace torvex::publicshares::web {
namespace {

// The body up to `limit` bytes; a longer one fails with ErrBodyTooLarge
// once the byte past the limit arrives.
base::ByteSource limitedBody(const base::ByteSource& body, std::int64_t limit) {
  if (!body) return [](char*, std::size_t) -> base::Result<std::size_t> { return 0; };
  // Shared, so copies of the returned source draw on one count instead of each starting again at
  // the limit.
  auto left = std::make_shared<std::int64_t>(limit);
  return [body, left](char* buffer, std::size_t size) -> base::Result<std::size_t> {
    // Asks for up to one byte past the limit, to tell a full body from an overlong one. With limit
    // 10 and 10 bytes read, left is 0 and want is 1: no byte means a clean end, one byte makes
    // left -1 and fails.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size), *left + 1));
    if (want == 0) return 0;
    base::Result<std::size_t> n = body(buffer, want);
    if (!n) return n;
    *left -= static_cast<std::int64_t>(*n);
    if (*left < 0) return base::Fail(base::ErrBodyTooLarge);
    return n;
  };
}

// A token field's value: at most kMaxTokenField bytes, trimmed.
base::Result<std::string> tokenField(base::MultipartReader& reader) {
  base::Result<std::string> value = base::ReadAtMost(reader.PartSource(), kMaxTokenField);
  if (!value) return value;
  return std::string(base::TrimSpace(*value));
}

// Errors that may pass with time and so earn the 503; ErrIncomplete is not among them and ends as
// not found.
bool capacityRefusal(const base::Error& err) {
  return err.is(storagewatch::ErrWriteHeld) || err.is(intake::ErrChannelFull) ||
         err.is(intake::ErrQuarantineFull) || err.is(intake::ErrBudgetState);
}

void uploadsUnavailable(base::HTTPResponse& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Retry-After", "3600");
  plainError(w, "Kanał chwilowo nie przyjmuje kolejnych plików. Spróbuj ponownie później.", 503);
}

}  // namespace

std::int64_t effectiveUploadLimit(const Handler& h) {
  if (h.MaxUploadBytes > 0) return h.MaxUploadBytes;
  if (h.Intake && h.Intake->MaxBytes > 0) return h.Intake->MaxBytes;
  return kDefaultUploadLimit;
}

uploadVerdict readUploadParts(base::MultipartReader& reader, uploadFields& fields,
                              const fileReceiver& receive) {
  bool accepted = false;
  while (true) {
    base::Result<std::optional<base::MultipartPart>> next = reader.NextPart();
    if (!next) return uploadVerdict::NotFound;
    if (!*next) return accepted ? uploadVerdict::Accepted : uploadVerdict::NotFound;
    const base::MultipartPart& part = **next;
    if (part.Name == "g" || part.Name == "token" || part.Name == "invite") {
      base::Result<std::string> value = tokenField(reader);
      if (!value) return uploadVerdict::NotFound;
      // The first non-empty value wins: a query grant A survives a form g of B, while an empty one
      // can still be filled. token and invite share one slot.
      std::string& known = part.Name == "g" ? fields.Grant : fields.Invitation;
      if (known.empty()) known = std::move(*value);
    } else if (part.Name == "relative_path") {
      // The extra byte exposes an overlong path: 4097 bytes read means refusal, where a token
      // would be cut. A path after the file is refused too, since the store has already been given
      // its path.
      base::Result<std::string> value = base::ReadAtMost(reader.PartSource(), kMaxRelativePath + 1);
      if (!value || value->size() > kMaxRelativePath || !fields.RelativePath.empty() || accepted) {
        return uploadVerdict::NotFound;
      }
      fields.RelativePath = std::move(*value);
    } else if (part.Name == "file") {
      // A second file is refused; the first stays accepted.
      if (accepted) return uploadVerdict::NotFound;
      // The receiver sees only fields from earlier parts, so the form must send its tokens and
      // path ahead of the file.
      const uploadVerdict verdict = receive(fields, part, reader.PartSource());
      if (verdict != uploadVerdict::Accepted) return verdict;
      accepted = true;
    }
  }
}

base::Error uploadWriteCheck(const Handler& h, const channel::UploadProjection& start,
                             const std::string& invitation) {
  base::Result<channel::UploadProjection> fresh = h.Backend->InspectUpload(start.Alias, start.Slug);
  if (!fresh) return storagewatch::ErrWriteHeld;
  // The lookup goes by alias and slug, so the ID comparison catches a channel that has since taken
  // over those names. This comes before WriteBlocked, so a lost invitation is reported as such
  // even while writes are held.
  if (fresh->Validate() || fresh->ChannelID != start.ChannelID ||
      !uploadAuthorized(invitation, *fresh)) {
    return intake::ErrIncomplete;
  }
  if (fresh->WriteBlocked) return storagewatch::ErrWriteHeld;
  return {};
}

void uploadFilePost(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                    const std::string& invitation, const std::string& boundary,
                    const channel::UploadProjection& projection) {
  const std::int64_t limit = effectiveUploadLimit(h);
  uploadFields fields{firstValue(queryValues(r), "g"), invitation, ""};
  // Reads fields by reference and the clock at each call, so the later check at the file part
  // judges the values and time of that moment.
  const auto grantPasses = [&] {
    return !verifyUploadGrant(h.VisitKey, fields.Grant, fields.Invitation, projection, h.now());
  };
  // Runs before any of the body is read, so a grant sent only in the form comes too late here.
  if (projection.RequireOTP && !grantPasses()) return renderNotFound(w, notFoundTemplate);

  // A copy, because the path, context and write check set below belong to this request alone.
  intake::Store store = *h.Intake;
  if (store.MaxBytes <= 0) store.MaxBytes = limit;
  store.ReceiveContext = r.ctx;
  std::optional<intake::Record> record;
  // With no limit configured, the body may reach 65 MiB: 64 for the file and 1 for framing.
  base::MultipartReader reader(limitedBody(r.body, limit + kUploadFraming), boundary);
  const uploadVerdict verdict = readUploadParts(
      reader, fields,
      [&](const uploadFields& known, const base::MultipartPart& part,
          const base::ByteSource& data) {
        if (!uploadAuthorized(known.Invitation, projection) ||
            (projection.RequireOTP && !grantPasses()) || !part.FileName) {
          return uploadVerdict::NotFound;
        }
        store.RelativePath = known.RelativePath;
        const std::string holder = known.Invitation;
        // h and projection are held by reference, so the check must not outlive this call; the
        // invitation is copied.
        store.CheckWrite = [&h, &projection, holder] {
          return uploadWriteCheck(h, projection, holder);
        };
        base::Result<intake::Record> accepted =
            store.Accept(projection.ChannelID, projection.Alias, projection.Slug,
                         gate::TokenHash(known.Invitation), *part.FileName, data);
        if (!accepted) {
          return capacityRefusal(accepted.error()) ? uploadVerdict::Unavailable
                                                   : uploadVerdict::NotFound;
        }
        record = std::move(*accepted);
        return uploadVerdict::Accepted;
      });
  if (verdict == uploadVerdict::Unavailable) return uploadsUnavailable(w);
  // A second file gives NotFound although record is already set, so the verdict has to be tested
  // as well.
  if (verdict != uploadVerdict::Accepted || !record) return renderNotFound(w, notFoundTemplate);

  if (r.header.Get("Accept") == "application/json") {
    const channel::UploadStatus receipt{record->UploadID, "pending", "", "", record->Size,
                                        record->SHA256,   0};
    base::Result<std::string> line = base::json::EncodeCompact(receipt, base::json::Html::kKeep);
    if (!line) return renderNotFound(w, notFoundTemplate);
    return jsonAnswer(w, 202, *line);
  }
  renderUploadReceipt(h, w, true, fields.Grant, projection, &*record);
}

}  // namespace torvex::publicshares::web
