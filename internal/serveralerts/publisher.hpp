// The alert publisher: puts a realm's alert snapshot into the service
// repository at alerts/<realm_id>/snapshot.json, reading with svnlook and
// committing with svnmucc straight into the repository against the revision
// it read. A commit that lost the race to another one is retried on a
// fresh read, at most three attempts in all; publishers take no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace torvex::serveralerts {

inline constexpr int kPublishAttempts = 3;
inline constexpr const char* kCommitMessage = "Torvex service snapshot";

// The realm's current snapshot (empty when none is published) to the new
// one; called once per attempt, it must depend on its input and the time.
using ChangeFunction =
    std::function<base::Result<alertchannel::Snapshot::Changed>(const alertchannel::Snapshot&)>;

struct Publisher {
  std::string Repository;  // absolute: the service repository
  std::string SVNLook;     // absolute
  std::string SVNMucc;     // absolute
  std::string TempDir;     // empty: $TMPDIR, else /tmp

  // True only when a new snapshot was committed.
  [[nodiscard]] base::Result<bool> Update(const base::Context& ctx, std::string_view realm_id,
                                          const ChangeFunction& change) const;
  // Update with Change of the snapshot for this one incident at `now`.
  [[nodiscard]] base::Result<bool> Publish(
      const base::Context& ctx, std::string_view realm_id, std::string_view key,
      std::string_view severity, std::string_view status, std::string_view text,
      const std::function<base::Time()>& now = base::Clock::SystemNow) const;
};

}  // namespace torvex::serveralerts
