/*
 * Turns request bytes into a checked Request: `decode` limits the size, parses one JSON value and
 * insists that nothing follows it, and `validateRequest` then tests the content. Build calls
 * `validateRequest` as well, so a request put together in code meets the same rules.
 */
#include "pkg/publicstate/request.hpp"

#include <algorithm>
#include <cctype>

#include "base/uuid.hpp"

namespace torvex::publicstate {

const base::Error ErrSizeLimit = base::Error::New("public link state size limit");
const base::Error ErrTrailingData = base::Error::New("trailing public link state data");
const base::Error ErrInvalidRequest = base::Error::New("invalid public link state request");

bool validID(std::string_view text) {
  return base::IsCanonicalUuid(text) && base::ParseUuid(text).has_value();
}

// Takes hexadecimal digits of either case, although digests are written in lower case; an
// upper-case version passes here and then counts as changed in Build. An empty map is valid.
bool validVersions(const std::map<std::string, std::string>& known) {
  for (const auto& [id, version] : known) {
    if (!validID(id) || version.size() != 64 ||
        !std::all_of(version.begin(), version.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      return false;
    }
  }
  return true;
}

base::Error validateRequest(const Request& request) {
  // The size is tested before the entries, so an oversized map is not walked.
  if (request.schema != kSchema || request.known.size() > kMaxKnown ||
      !validVersions(request.known)) {
    return ErrInvalidRequest;
  }
  return {};
}

// `target` may already be filled when trailing data is refused, so callers must not use it after
// an error.
base::Error decode(std::string_view bytes, std::size_t limit, Request& target) {
  if (bytes.size() > limit) return ErrSizeLimit;
  base::Result<std::size_t> end =
      base::json::DecodeFirst(bytes, target, base::json::Mode::kStrict);
  if (!end) return end.error();
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd) {
    return ErrTrailingData;
  }
  return {};
}

base::Result<Request> ParseRequest(std::string_view bytes) {
  Request request;
  if (base::Error err = decode(bytes, kMaxRequestBytes, request)) return base::Fail(err);
  if (base::Error err = validateRequest(request)) return base::Fail(err);
  return request;
}

}  // namespace torvex::publicstate
