// The channel document: which release a channel currently offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::serverinstall::manifest {

struct Channel {
  std::int64_t schema_version = 0;
  std::string release_id;
  // Repository path of the manifest; may hold "{platform}".
  std::string manifest;
  std::string svn_revision;
  std::uint64_t sequence = 0;
  std::uint64_t security_epoch = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema_version", &Channel::schema_version),
                      Member("release_id", &Channel::release_id),
                      Member("manifest", &Channel::manifest),
                      Member("svn_revision", &Channel::svn_revision, kOmitEmpty),
                      Member("sequence", &Channel::sequence),
                      Member("security_epoch", &Channel::security_epoch)};
  }
};

// Decodes and validates a channel document; a blank manifest path becomes
// "releases/<release_id>/{platform}/manifest.json".
base::Result<Channel> ParseChannel(std::string_view bytes);

}  // namespace torvex::serverinstall::manifest
