// The upload side of the mobile program: what an upload needs to reach a
// repository, and how an earlier attempt of the same request is settled
// before a new one starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mobileworker/interfaces.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "internal/mobileworker/svn_appender.hpp"
#include "internal/mobileworker/svn_reader.hpp"

namespace torvex::mobileworker {

// "request_id reused with a different intent"
extern const base::Error errIntentMismatch;

struct Appender {
  std::shared_ptr<const mobileworker::Authority> Authority;
  std::shared_ptr<const AppendReader> Reader;
  std::shared_ptr<const mobileworker::Committer> Committer;
  mobileworker::Ledger Ledger;
  std::string SpoolDir;  // upload spool files; empty: TMPDIR

  // The stored record of `request_id` after recovery, or none. `intent`
  // must describe the same upload: client, repository, path and digest,
  // and operation, size and file count when the stored record has an
  // operation. Called with the request's lock held.
  [[nodiscard]] base::Result<std::optional<Record>> prior(const base::Context& ctx,
                                                          std::string_view client_id,
                                                          std::string_view request_id,
                                                          const std::string& repo_path,
                                                          const Record& intent) const;

  // Settles a record whose commit may or may not have happened by looking
  // for its request id in the log after `before_revision`; the record is
  // updated in place and stored. errOperationUncertain when the log cannot
  // tell.
  [[nodiscard]] base::Error recover(const base::Context& ctx, const std::string& repo_path,
                                    Record& record) const;
};

}  // namespace torvex::mobileworker
