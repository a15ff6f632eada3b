// The archive admission fence: a server-wide record that, while held, makes
// every writing program refuse. Something outside the programs places and
// lifts it; they only read it, and a fence that cannot be read counts as
// held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

// "archive is read-only; use a controlled server-side append"
extern const base::Error ErrArchiveReadOnly;

inline constexpr const char* kArchiveAdmissionSchema = "torvex.archive-admission/v1";

// <root>/archive-admission/state.json
struct ArchiveAdmissionBinding {
  std::string schema;
  std::string repo_id;
  std::string operation_id;
  std::string repository_uuid;
  std::int64_t revision = 0;
  std::uint64_t epoch = 0;
  std::string state;  // "held" or "open"
  base::Time changed_at;

  // The schema, epoch, revision, time and state ("invalid archive admission
  // state"), then the three ids in canonical lower-case UUID text ("invalid
  // archive admission identity").
  [[nodiscard]] base::Error validate() const;

  static auto json_members() {
    using base::json::Member;
    using B = ArchiveAdmissionBinding;
    return std::tuple{Member("schema", &B::schema),
                      Member("repo_id", &B::repo_id),
                      Member("operation_id", &B::operation_id),
                      Member("repository_uuid", &B::repository_uuid),
                      Member("revision", &B::revision),
                      Member("epoch", &B::epoch),
                      Member("state", &B::state),
                      Member("changed_at", &B::changed_at)};
  }
};

struct ArchiveAdmissionFence {
  std::string Root;  // absolute; the activation root

  // Whether writes must be refused. Any error comes with held = true.
  [[nodiscard]] std::pair<bool, base::Error> Held() const;

  // The fence record; none when there is no fence directory.
  [[nodiscard]] base::Result<std::optional<ArchiveAdmissionBinding>> read() const;
  // <Root>/archive-admission, which must be a real directory when present.
  [[nodiscard]] base::Result<std::string> directory() const;
};

}  // namespace torvex::repoworker
