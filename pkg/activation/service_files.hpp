// Writing records into the service working copy the way its other writers
// build them: as maps, members in byte order of their names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::activation {

inline constexpr std::string_view kServiceAuditSchema = "torvex.service-audit/v1";

// admin/audit/<operation_id>.json and <operation_id>-revoke.json.
struct serviceAudit {
  base::Time at;
  std::string client_id;
  std::string event;  // "client_activated" or "client_revoked"
  std::string operation_id;
  std::string realm_id;
  std::string reason;  // revocation only
  std::string schema;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using A = serviceAudit;
    return std::tuple{Member("at", &A::at),
                      Member("client_id", &A::client_id),
                      Member("event", &A::event),
                      Member("operation_id", &A::operation_id),
                      Member("realm_id", &A::realm_id),
                      Member("reason", &A::reason, kOmitEmpty),
                      Member("schema", &A::schema)};
  }
};

// The client instance record of an activation record in the given state,
// its activated_at as given (nullopt: never published).
repoworker::clientInstanceRecord clientInstance(const Record& record, std::string state,
                                                std::optional<base::Time> activated_at);

// `value` with every object's members in byte order of their names,
// indented, written with atomicWriteJSON's rules (mode 0600).
template <class T>
base::Error atomicWriteMap(const std::string& path, const T& value) {
  base::Result<std::string> compact = base::json::EncodeCompact(value);
  if (!compact) return compact.error();
  base::Result<std::string> sorted = base::json::Canonical(*compact);
  if (!sorted) return sorted.error();
  return atomicWriteJSON(path, base::json::Raw(*std::move(sorted)), 0600);
}

}  // namespace torvex::activation
