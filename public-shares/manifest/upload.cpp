/*
 * Validates an upload channel declaration rule by rule and returns the first failure, or an empty
 * error when the rules hold. Shared field checks supply the id, slug, message and address rules,
 * and the code here adds those on differing repositories, required recipients, policy and kind.
 * Failures with a fixed text are sentinels that callers can match with is().
 */
#include "public-shares/manifest/upload.hpp"

#include "base/quote.hpp"
#include "public-shares/manifest/checks.hpp"
#include "public-shares/manifest/manifest.hpp"

namespace torvex::publicshares::manifest {

const base::Error ErrSameRepo =
    base::Error::New("authority repository and upload repository must differ");
const base::Error ErrNoRecipients =
    base::Error::New("upload channel requires a non-empty recipient list");
const base::Error ErrKind = base::Error::New("upload channel kind must be shelf or slots");

bool valid(const CollisionPolicy& policy) {
  return policy == "new_revision" || policy == "rename" || policy == "deny";
}

std::string NormalizeKind(std::string_view kind) {
  return kind.empty() ? std::string("shelf") : std::string(kind);
}

base::Error Upload::Validate() const {
  if (base::Error err = ValidateInvitationMessage(InvitationMessage)) return err;
  if (base::Error err = validUUID("owner_realm", OwnerRealm)) return err;
  if (base::Error err = validUUID("authority_repo_id", AuthorityRepoID)) return err;
  if (base::Error err = validUUID("upload_repo_id", UploadRepoID)) return err;
  // A plain text comparison: two spellings of one id would count as different, so the UUID checks
  // come first.
  if (AuthorityRepoID == UploadRepoID) return ErrSameRepo;
  if (base::Error err = validSlug(Slug)) return err;
  if (Recipients.empty()) return ErrNoRecipients;
  if (base::Error err = validRecipients(Recipients, "upload recipient list exceeds 256 addresses",
                                        "upload recipient list contains duplicate address")) {
    return err;
  }
  if (!valid(Collision)) {
    return base::Errorf("collision_policy: unsupported value {}", base::quote(Collision));
  }
  // Only this local copy is normalised; an empty Kind stays empty, so the JSON text still omits
  // it.
  const std::string kind = NormalizeKind(Kind);
  if (kind != "shelf" && kind != "slots") return ErrKind;
  return {};
}

}  // namespace torvex::publicshares::manifest
