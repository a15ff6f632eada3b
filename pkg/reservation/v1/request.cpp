/*
 * Reads one request and accepts it only in a shape the protocol allows. ParseRequest decodes
 * strictly and then runs Request::Validate, which returns the first rule broken. The two storage
 * selectors are checked before the schema, so an unknown schema asking for capacity is reported as
 * a capacity error.
 */
#include "pkg/reservation/v1/request.hpp"

#include "base/uuid.hpp"
#include "pkg/reservation/v1/decode.hpp"

namespace torvex::reservation::v1 {

namespace {
const base::Error ErrCapacitySelector =
    base::Error::New("storage capacity requires the authenticated server selector");
const base::Error ErrWriteSelector =
    base::Error::New("storage write selector requires a v2/v3 repository");
const base::Error ErrSchemaMismatch = base::Error::New("reservation request schema mismatch");
const base::Error ErrRepoNotUuid = base::Error::New("reservation request repo id must be a UUID");
}  // namespace

bool isSingleSchema(std::string_view schema) {
  return schema == kSchemaV1 || schema == kSchemaV2 || schema == kSchemaV3;
}

base::Error Request::Validate() const {
  const bool selector = schema == kSchemaV2 && repo_id.empty();
  if (include_storage_capacity && !selector) return ErrCapacitySelector;
  if (include_storage_write &&
      (repo_id.empty() || (schema != kSchemaV2 && schema != kSchemaV3))) {
    return ErrWriteSelector;
  }
  if (!isSingleSchema(schema)) return ErrSchemaMismatch;
  // The server selector has no repository id, so it must return before the UUID check.
  if (selector) return {};
  if (!base::ParseUuid(repo_id)) return ErrRepoNotUuid;
  return {};
}

base::Result<Request> ParseRequest(std::string_view bytes) {
  Request request;
  if (base::Error err = decodeExactlyOne(bytes, request)) return base::Fail(err);
  if (base::Error err = request.Validate()) return base::Fail(err);
  return request;
}

}  // namespace torvex::reservation::v1
