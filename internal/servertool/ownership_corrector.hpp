// torvex-service-wc-corrector: the set-user-id root program the client
// session entry runs before control requests and large-file sessions, so
// that entries root left in the service working copy cannot lock the state
// account out.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kOwnershipCorrectionSchema =
    "torvex.service-wc-ownership-correction/v1";
inline constexpr std::string_view kOwnershipCorrectorPromises =
    "stdio rpath wpath cpath fattr chown flock";

struct ownershipCorrectionRecord {
  std::int64_t corrected = 0;
  std::int64_t inspected = 0;
  std::string schema;
  std::string status;
  std::string working_copy;

  static auto json_members() {
    using base::json::Member;
    using R = ownershipCorrectionRecord;
    return std::tuple{Member("corrected", &R::corrected), Member("inspected", &R::inspected),
                      Member("schema", &R::schema), Member("status", &R::status),
                      Member("working_copy", &R::working_copy)};
  }
};

// A set-user-id program must not read configuration its caller could
// replace: `path` and every directory above it must be owned by root and
// not writable by group or others, checked on descriptors opened one
// component at a time without following links.
base::Error checkRootOwnedConfig(const std::string& path);

// The whole program; `args` are the arguments after the program name.
// 0 done, 64 any argument, 65 correction failure, 70 sandbox or output
// failure, 78 configuration refused.
int runServiceWCOwnershipCorrector(const std::string& config_path,
                                   const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);

}  // namespace torvex::servertool
