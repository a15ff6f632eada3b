#include "pkg/repoworker/passport_client.hpp"

#include "base/uuid.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

const base::Error ErrPassportReplacementDenied =
    base::Error::New("passport replacement is not authorized");

base::Result<passportClientIdentity> PassportReplacementAuthority::client(
    const std::string& client_id) const {
  if (!ServiceWC.starts_with("/") || !base::ParseUuidIdentifier(client_id)) {
    return tl::unexpected(ErrPassportReplacementDenied);
  }
  clientInstanceRecord record;
  if (base::Error err =
          decodeJSONFile(ServiceWC + "/admin/clients/" + client_id + ".json", record)) {
    return tl::unexpected(err);
  }
  if (record.schema != kClientInstanceRecordSchema || record.client_id != client_id ||
      (record.state != "active" && record.state != "revoked") ||
      !base::ParseUuid(record.realm_id)) {
    return tl::unexpected(ErrPassportReplacementDenied);
  }
  return passportClientIdentity{record.schema, record.client_id, record.realm_id, record.state};
}

}  // namespace torvex::repoworker
