// The installation stop record: while present and valid in the gate root,
// no writer is admitted.
#pragma once

#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::storagewatch {

inline constexpr const char* kInstallationStopFile = "installation-stop.json";
inline constexpr const char* kInstallationStopSchema = "torvex.installation-stop/v1";

// What an installation is bound to.
struct InstallationBinding {
  std::string operation_id;               // canonical lower-case UUID, not nil
  std::string previous_manifest_sha256;   // 64 lower-case hex digits
  std::string candidate_manifest_sha256;  // 64 lower-case hex digits

  // "installation stop requires a canonical operation UUID", then
  // "installation stop requires complete manifest SHA-256 bindings".
  [[nodiscard]] base::Error validate() const;
};

// <gate root>/installation-stop.json; the binding's members stand at the top
// level of the object.
struct InstallationStop {
  std::string schema;
  std::string operation_id;
  std::string previous_manifest_sha256;
  std::string candidate_manifest_sha256;
  base::Time requested_at;

  [[nodiscard]] InstallationBinding binding() const {
    return {operation_id, previous_manifest_sha256, candidate_manifest_sha256};
  }

  static auto json_members() {
    using base::json::Member;
    using S = InstallationStop;
    return std::tuple{Member("schema", &S::schema), Member("operation_id", &S::operation_id),
                      Member("previous_manifest_sha256", &S::previous_manifest_sha256),
                      Member("candidate_manifest_sha256", &S::candidate_manifest_sha256),
                      Member("requested_at", &S::requested_at)};
  }
};

}  // namespace torvex::storagewatch
