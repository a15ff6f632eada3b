// What the worker core holds of dump loading: the one operation and its
// outcome.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::repoworker {

// The lasting answer of a load. OldUUID belongs to the repository that was replaced, NewUUID to
// the one installed.
struct LoadedDump {
  std::string OldUUID;
  std::string NewUUID;
  std::string SourceRevisionRange;  // "r<first>:r<last>"
  // Tool name to version text, empty when the tool wouldn't tell. svndumpfilter is listed when the
  // ignore policy was applied.
  std::map<std::string, std::string> ToolVersions;

  friend bool operator==(const LoadedDump&, const LoadedDump&) = default;
  // These strings are the JSON keys, so renaming one changes what is written and read.
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("OldUUID", &LoadedDump::OldUUID),
                      Member("NewUUID", &LoadedDump::NewUUID),
                      Member("SourceRevisionRange", &LoadedDump::SourceRevisionRange),
                      Member("ToolVersions", &LoadedDump::ToolVersions)};
  }
};

class DumpLoader {
 public:
  virtual ~DumpLoader() = default;
  // Without keep_last_revisions the whole history is loaded. operation_id identifies the request,
  // so a retry should pass the same one.
  virtual base::Result<LoadedDump> Load(const base::Context& ctx, const std::string& realm_id,
                                        const std::string& repo_id,
                                        const std::string& operation_id, bool apply_ignore_policy,
                                        std::optional<std::int64_t> keep_last_revisions) const = 0;
};

}  // namespace torvex::repoworker
