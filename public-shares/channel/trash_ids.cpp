/*
 * Chains two name-based UUIDs: the realm id yields the operation id, whose text is then the name
 * hashed for the repository id.
 */
#include "public-shares/channel/trash_ids.hpp"

#include "base/uuid.hpp"

namespace torvex::publicshares::channel {

std::string TrashOperationID(std::string_view realm_id) {
  return base::NewSha1Uuid(base::kNamespaceOid, "torvex.upload-trash:" + std::string(realm_id))
      .to_string();
}

std::string TrashRepositoryID(std::string_view realm_id) {
  return base::NewSha1Uuid(base::kNamespaceOid, TrashOperationID(realm_id)).to_string();
}

}  // namespace torvex::publicshares::channel
