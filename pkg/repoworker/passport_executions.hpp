// Passport acquisitions: one planned Subversion lock under an edit passport
// that names an acquisition id. A ticket arms it, the pre-lock hook admits
// exactly the matching request, and settling, expiry or maintenance closes
// it and releases the lock it produced. Records live beside the
// repositories in ".torvex-passport-executions/<repo_id>/<id>.json".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/passport/metadata.hpp"
#include "pkg/repoworker/passport_client.hpp"
#include "pkg/repoworker/session.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kPassportExecutionSchema = "torvex.passport-execution/v1";
inline constexpr std::string_view kPassportExecutionRegistry = ".torvex-passport-executions";

// "acquisition executor has not finished"
extern const base::Error errExecutionRunning;

struct passportExecution {
  std::string schema;
  std::string repo_id;
  std::string repository_uuid;  // the FSFS UUID when armed: the generation
  std::string client_id;
  std::string realm_id;
  std::string path;     // repository-relative, no leading "/"
  std::string comment;  // the exact lock comment, a canonical passport
  std::string state;    // "armed", "started", "closing" or "closed"
  std::int64_t executor_pid = 0;
  std::string observed_token;
  base::Time expires_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = passportExecution;
    return std::tuple{Member("schema", &R::schema),
                      Member("repo_id", &R::repo_id),
                      Member("repository_uuid", &R::repository_uuid),
                      Member("client_id", &R::client_id),
                      Member("realm_id", &R::realm_id),
                      Member("path", &R::path),
                      Member("comment", &R::comment),
                      Member("state", &R::state),
                      Member("executor_pid", &R::executor_pid),
                      Member("observed_token", &R::observed_token, kOmitEmpty),
                      Member("expires_at", &R::expires_at)};
  }
};

// How an acquisition's lock file is taken: waiting, or one attempt.
using ExecutionLocking =
    base::Error (*)(const std::string& path, const std::function<base::Error()>& operation);

struct PassportExecutions {
  PassportReplacementAuthority Authority;
  std::string GuardExecutable;  // absolute; the lock guard the hooks link to

  // ARM_PASSPORT_ACQUISITION, SETTLE_PASSPORT_ACQUISITION and
  // EXPIRE_PASSPORT_PATH. Catalogue refusals come back as results.
  [[nodiscard]] std::pair<control::v1::Result, base::Error> Handle(
      const base::Context& ctx, const Session& session, const control::v1::Ticket& ticket) const;
  // Releases the lock on the path when its passport has run out.
  [[nodiscard]] base::Error ExpirePath(const base::Context& ctx, const std::string& repo_id,
                                       const std::string& path) const;
  // One pass over every repository's acquisitions, never waiting for a lock.
  [[nodiscard]] base::Error Reap(const base::Context& ctx) const;
  [[nodiscard]] base::Error ReapRepository(const base::Context& ctx,
                                           const std::string& repo_id) const;

  [[nodiscard]] base::Time now() const { return Authority.now(); }
  // Closes the acquisition and releases the lock it produced, if it still
  // stands; the record is written at every step.
  [[nodiscard]] base::Error closeExecution(const base::Context& ctx, const std::string& record_path,
                                           passportExecution& record,
                                           const std::string& generation) const;
};

// The passport of an acquisition comment: canonical, at most 4096 bytes,
// canonical ids with an acquisition id, a consistent lifetime of at most 24 h.
base::Result<passport::Metadata> executionMetadata(std::string_view comment);

// The record at `path`, checked as every reader must.
base::Result<passportExecution> readExecution(const std::string& path);
// The checks of readExecution on the bytes of a record.
base::Result<passportExecution> parseExecution(std::string_view text);

// Runs `action` with the record path of acquisition `id` of the repository
// directory `repository`, holding that acquisition's lock.
base::Error withExecutionLocker(const std::string& repository, const std::string& id,
                                ExecutionLocking locking,
                                const std::function<base::Error(const std::string&)>& action);

// A missing file passes; an existing one is a regular file without group
// or other permission bits.
base::Error privateExecutionFile(const std::string& path);

// The first line of <repository>/db/uuid, a canonical UUID.
base::Result<std::string> executionRepositoryUUID(const std::string& repository);

base::Error checkExecutionGuardExecutable(const std::string& guard);

// The pre-lock hook's admission: `args` are the hook's five arguments. No
// error lets the lock request go on.
base::Error AdmitPassportExecution(const std::vector<std::string>& args, pid_t parent,
                                   base::Time now);

}  // namespace torvex::repoworker
