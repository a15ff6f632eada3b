/*
 * Validates an activation grant and decides whether a stored record stands for the same grant. The
 * validation returns the key in one canonical spelling, and the comparison relies on that
 * spelling.
 */
#include <string>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"

namespace torvex::activation {

base::Result<std::string> validateGrant(const onboarding::ActivationGrant& grant) {
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"operation_id", &grant.OperationID},
      {"deploy_request_id", &grant.DeployRequestID},
      {"client_id", &grant.ClientID},
      {"realm_id", &grant.RealmID},
  };
  for (const auto& [name, value] : ids) {
    if (!base::ParseUuid(*value)) return base::Fail(base::Errorf("activation {} must be a UUID", name));
  }
  base::Result<sshkey::ParsedAuthorizedKey> parsed =
      sshkey::ParseAuthorizedKey(base::TrimSpace(grant.InstallationPublicKey));
  // The options must be empty, since authorized_keys options can change what a login may do. Text
  // left after the first key is refused too, so one grant cannot bring in a second key.
  if (!parsed || parsed->key.key_type != sshkey::kEd25519KeyType || !parsed->key.options.empty() ||
      !base::IsBlank(parsed->rest) || parsed->key.comment.empty()) {
    return base::Fail(base::Error::New("activation key must be one commented Ed25519 public key"));
  }
  // The fingerprint is computed again from the key itself, so the grant's two fields cannot
  // disagree.
  if (sshkey::FingerprintSHA256(parsed->key.key_blob) != grant.InstallationFingerprint) {
    return base::Fail(base::Error::New("activation key fingerprint mismatch"));
  }
  // Only the presence of an expiry is checked here, not whether it has passed.
  if (grant.ExpiresAt.is_zero()) return base::Fail(base::Error::New("activation expiry is required"));
  // Rebuilt from the parsed parts, so surrounding blanks in the grant do not reach the result.
  return std::string(sshkey::kEd25519KeyType) + " " + parsed->key.key_base64() + " " +
         parsed->key.comment;
}

// Pass the key returned by validateGrant, because it is compared byte for byte. The expiry is not
// compared.
bool sameIdentity(const Record& record, const onboarding::ActivationGrant& grant,
                  std::string_view canonical_key) {
  return record.operation_id == grant.OperationID &&
         record.deploy_request_id == grant.DeployRequestID && record.client_id == grant.ClientID &&
         record.realm_id == grant.RealmID && record.kind == grant.Kind &&
         record.installation_public_key == canonical_key &&
         record.installation_fingerprint == grant.InstallationFingerprint;
}

}  // namespace torvex::activation
