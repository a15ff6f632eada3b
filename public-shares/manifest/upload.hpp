// The upload declaration of a channel: which repository takes the uploads
// (the shelf) and which ordinary repository of the owner realm it belongs to.
#pragma once

#include <string>
#include <tuple>

#include "base/json.hpp"

namespace torvex::publicshares::manifest {

struct Upload {
  std::string upload_repo_id;
  std::string authority_repo_id;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("upload_repo_id", &Upload::upload_repo_id),
                      Member("authority_repo_id", &Upload::authority_repo_id)};
  }
  friend bool operator==(const Upload&, const Upload&) = default;
};

}  // namespace torvex::publicshares::manifest
