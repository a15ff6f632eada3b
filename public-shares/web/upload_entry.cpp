/*
 * Answers requests to an upload channel's address. uploadEntry looks the channel up, takes the
 * invitation from the query and hands over by method and media type: a GET to the status or the
 * form, an URL-encoded POST to the code step, a multipart POST to uploadFilePost. The code step
 * ends in a redirect whose g value is a signed grant. uploadGet and uploadStatus check that grant
 * on later requests, so a passed code is remembered in the address and not here.
 */
#include "public-shares/web/upload_entry.hpp"

#include "base/json.hpp"
#include "base/media_type.hpp"
#include "base/multipart.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "public-shares/visits/grant.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/plain_answers.hpp"
#include "public-shares/web/share_urls.hpp"
#include "public-shares/web/step_form.hpp"
#include "public-shares/web/upload_file_post.hpp"
#include "public-shares/web/upload_grant.hpp"
#include "public-shares/web/upload_pages.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::string_view kMultipart = "multipart/form-data";

}  // namespace

void uploadEntry(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                 const std::string& alias, const std::string& slug) {
  const std::string content_type = r.header.Get("Content-Type");
  base::Result<base::MediaType> media = base::ParseMediaType(content_type);
  // Comes before the lookup, so a demo server refuses a file whether or not the channel exists;
  // other requests go on as usual.
  if (h.Demo && r.method == "POST" && media && media->type == kMultipart) {
    return renderNotFound(w, demoRefusalTemplate);
  }
  if (!h.Intake || !h.Backend) return renderNotFound(w, notFoundTemplate);
  base::Result<channel::UploadProjection> projection = h.Backend->InspectUpload(alias, slug);
  // Validate yields an error for a bad projection, so a true value refuses. The names are compared
  // too, so an answer about another channel is not used.
  if (!projection || projection->Validate() || projection->Alias != alias ||
      projection->Slug != slug) {
    return renderNotFound(w, notFoundTemplate);
  }
  const FormValues query = queryValues(r);
  const std::string invitation = invitationOf(query);
  if (r.method == "GET") {
    // A status query wins over the form when both are asked for; uploadStatus then reads g from
    // the request itself.
    const std::string upload_id = firstValue(query, "upload_status");
    if (!upload_id.empty()) return uploadStatus(h, w, r, invitation, upload_id, *projection);
    return uploadGet(h, w, invitation, firstValue(query, "g"), *projection);
  }
  // A media type that did not parse matters only from here on, as a GET is served without one.
  if (r.method != "POST" || !media) return renderNotFound(w, notFoundTemplate);
  if (media->type == "application/x-www-form-urlencoded") {
    return uploadOTPPost(h, w, r, invitation, *projection);
  }
  if (media->type == kMultipart) {
    base::Result<std::string> boundary = base::MultipartBoundary(content_type);
    if (boundary && !boundary->empty()) {
      return uploadFilePost(h, w, r, invitation, *boundary, *projection);
    }
  }
  renderNotFound(w, notFoundTemplate);
}

void uploadGet(const Handler& h, base::HTTPResponse& w, const std::string& invitation,
               const std::string& grant, const channel::UploadProjection& projection) {
  if (invitation.empty()) return renderNotFound(w, notFoundTemplate);
  if (projection.RequireOTP) {
    // verifyUploadGrant returns an error, so the negation means the grant holds. A grant that
    // fails leads back to the code step instead of a refusal.
    if (!grant.empty() &&
        !verifyUploadGrant(h.VisitKey, grant, invitation, projection, h.now())) {
      return renderUploadReceipt(h, w, false, grant, projection, nullptr);
    }
    return renderUploadOTP(w, false, false, "", projection);
  }
  if (!uploadAuthorized(invitation, projection)) return renderNotFound(w, notFoundTemplate);
  renderUploadReceipt(h, w, false, "", projection, nullptr);
}

void uploadOTPPost(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                   const std::string& invitation, const channel::UploadProjection& projection) {
  if (!projection.RequireOTP || invitation.empty()) return renderNotFound(w, notFoundTemplate);
  base::Result<FormValues> form = readStepForm(r);
  if (!form) return renderNotFound(w, notFoundTemplate);
  const std::string email(base::TrimSpace(firstValue(*form, "email")));
  const std::string action = firstValue(*form, "action");
  if (action == "send") {
    // Whether a code went out is not told: the page is the same for an
    // address that is not the invitee's.
    (void)h.Backend->RequestRecipientOTP(
        r.ctx, {projection.Alias, projection.Slug, invitation, email});
    return renderUploadOTP(w, true, false, email, projection);
  }
  if (action != "verify") return renderNotFound(w, notFoundTemplate);
  base::Result<recipientotp::Grant> grant = h.Backend->VerifyRecipientOTP(
      r.ctx, {projection.Alias, projection.Slug, invitation, email, firstValue(*form, "code")});
  // The authority's yes is not enough: its grant must also fit this invitation and the present
  // time. Both failures show the same page.
  if (!grant || !visits::grantAccepted(grant->InvitationSHA256, grant->Epoch, grant->ExpiresAt,
                                       invitation, h.now())) {
    return renderUploadOTP(w, true, true, email, projection);
  }
  // Takes its expiry from the code grant, so the signed grant lasts no longer than that one.
  const uploadGrant claims{1, "upload", projection.ChannelID,
                           uploadSubject(invitation, grant->Epoch),
                           grant->ExpiresAt.unix_seconds()};
  base::Result<std::string> token = signUploadGrant(h.VisitKey, claims);
  if (!token) return renderNotFound(w, notFoundTemplate);
  // Appending "&g=" works because the invitation is known to be non-empty here, so latestURL has
  // already written the "?".
  seeOther(w, latestURL(projection.Alias, projection.Slug, invitation) + "&g=" +
                  base::QueryEscape(*token));
}

void uploadStatus(const Handler& h, base::HTTPResponse& w, const base::HTTPRequest& r,
                  const std::string& invitation, const std::string& upload_id,
                  const channel::UploadProjection& projection) {
  if (!uploadAuthorized(invitation, projection)) return renderNotFound(w, notFoundTemplate);
  // Unlike in uploadGet, a failed grant ends in the not-found page, not in the code step.
  if (projection.RequireOTP &&
      verifyUploadGrant(h.VisitKey, firstValue(queryValues(r), "g"), invitation, projection,
                        h.now())) {
    return renderNotFound(w, notFoundTemplate);
  }
  base::Result<channel::UploadStatus> status = h.Backend->UploadStatus(
      r.ctx, {projection.Alias, projection.Slug, invitation, upload_id});
  // The id is compared as well, so a status that belongs to another upload is not passed on.
  if (!status || status->UploadID != upload_id || !status->Valid()) {
    return renderNotFound(w, notFoundTemplate);
  }
  base::Result<std::string> line = base::json::EncodeCompact(*status, base::json::Html::kKeep);
  if (!line) return renderNotFound(w, notFoundTemplate);
  jsonAnswer(w, 200, *line);
}

}  // namespace torvex::publicshares::web
