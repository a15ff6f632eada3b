// Passport preparations: a renewal or hand-over of a passport lock, bound
// to its ticket's operation id. It runs at most once; its answer is kept in
// a per-operation record and given again to a repeated ticket, and an
// interrupted run is closed for good.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/passport_client.hpp"
#include "pkg/repoworker/session.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kPassportPreparationSchema = "torvex.passport-preparation/v1";

// <Root>/<operation_id>.json, beside its lock file <operation_id>.lock.
struct passportPreparationRecord {
  std::string schema;
  std::string digest;
  std::string state;  // "started", "finished" or "canceled"
  std::optional<control::v1::Result> result;
  std::optional<control::v1::Result> prior_result;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = passportPreparationRecord;
    return std::tuple{Member("schema", &R::schema), Member("digest", &R::digest),
                      Member("state", &R::state), Member("result", &R::result, kOmitEmpty),
                      Member("prior_result", &R::prior_result, kOmitEmpty)};
  }
};

struct PassportPreparations {
  std::string Root;  // absolute
  PassportReplacementAuthority Authority;

  // PREPARE_PASSPORT_REPLACEMENT. Catalogue refusals come back as results;
  // any other failure as an error with an empty result.
  [[nodiscard]] std::pair<control::v1::Result, base::Error> Handle(
      const base::Context& ctx, const Session& session, const control::v1::Ticket& ticket) const;
  // CANCEL_PASSPORT_PREPARATION: a tombstone that a later preparation of the
  // same operation is answered with. Never restores a released lock.
  [[nodiscard]] std::pair<control::v1::Result, base::Error> Cancel(
      const base::Context& ctx, const Session& session, const control::v1::Ticket& ticket) const;
};

// SHA-256 hex of the compact {"realm_id", "ticket"}: binds an operation to
// exactly one request of one realm.
std::string preparationDigest(const Session& session, const control::v1::Ticket& ticket);

// The error result of a catalogue key for the ticket: the entry's code, the
// key as message, no details.
std::pair<control::v1::Result, base::Error> preparationError(std::string_view key, base::Time now,
                                                             const control::v1::Ticket& ticket);

// Creates an absolute private root (0700) and syncs its parent.
base::Error ensurePassportRoot(const std::string& root);

}  // namespace torvex::repoworker
