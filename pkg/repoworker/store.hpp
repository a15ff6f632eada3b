// The idempotent result store: binds an operation id to the request that
// first used it and keeps that operation's one result, so a repeated ticket
// is answered from disk instead of being done again.
//
// One directory of small files, per operation id and ticket type:
//   <operation_id>.<type in lower case>.json          the stored Result
//   <operation_id>.<type in lower case>.json.binding  the operationBinding
// Processes sharing a root are serialised by `.worker.lock` of the results
// root; within a process every operation holds the store's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/json.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/session.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kOperationBindingSchema =
    "torvex.repository-operation-binding/v1";

// "repository result root must be absolute"
extern const base::Error ErrResultRootNotAbsolute;
// "operation ID must be UUID"
extern const base::Error ErrOperationIDNotUUID;
// "unsupported result ticket type"
extern const base::Error ErrUnsupportedResultType;
// "operation payload contains trailing data"
extern const base::Error ErrPayloadTrailingData;
// "operation is bound to another authenticated request"
extern const base::Error ErrOperationBoundElsewhere;
// "legacy operation result has no authenticated binding": a result stored
// without a binding is never served, and its operation never binds again.
extern const base::Error ErrLegacyResultWithoutBinding;
// "conflicting result for operation"
extern const base::Error ErrConflictingResult;

// Who first used an operation id for a ticket type, and with what payload.
struct operationBinding {
  std::string schema;
  std::string operation_id;
  std::string request_id;
  std::string type;
  std::string client_id;
  std::string realm_id;
  std::string payload_sha256;  // lower-case hex SHA-256 of canonicalPayload

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &operationBinding::schema),
                      Member("operation_id", &operationBinding::operation_id),
                      Member("request_id", &operationBinding::request_id),
                      Member("type", &operationBinding::type),
                      Member("client_id", &operationBinding::client_id),
                      Member("realm_id", &operationBinding::realm_id),
                      Member("payload_sha256", &operationBinding::payload_sha256)};
  }
  friend bool operator==(const operationBinding&, const operationBinding&) = default;
};

// The bytes a payload is bound by: its one JSON value, compact, members
// sorted, numbers as written, strings re-escaped. Payloads differing only in
// member order, white space or string escaping give the same bytes. Anything
// but white space after the value is ErrPayloadTrailingData; a text that does
// not decode gives the decoder's error.
base::Result<std::string> canonicalPayload(std::string_view payload);

class ResultStore {
 public:
  virtual ~ResultStore() = default;

  // Records the binding of the ticket's operation id and type, or checks it
  // against the one recorded.
  virtual base::Error Bind(const control::v1::Ticket& ticket, const Session& session) = 0;

  // Checks the ticket against a recorded binding without recording one:
  // for operations that stay open to another request until they succeed.
  virtual base::Error CheckBinding(const control::v1::Ticket& ticket, const Session& session) {
    return Bind(ticket, session);
  }

  // The stored result, or nullopt when the operation has none. Does not look
  // at the binding.
  virtual base::Result<std::optional<control::v1::Result>> Load(std::string_view operation_id,
                                                                std::string_view type) = 0;

  // Stores the result once; storing a result whose compact encoding equals
  // the stored one succeeds and writes nothing, any other is
  // ErrConflictingResult. Does not look at the binding.
  virtual base::Error Save(const control::v1::Result& result) = 0;
};

class FileStore final : public ResultStore {
 public:
  // The absolute, cleaned store directory.
  [[nodiscard]] const std::string& root() const { return root_; }

  base::Error Bind(const control::v1::Ticket& ticket, const Session& session) override;
  base::Error CheckBinding(const control::v1::Ticket& ticket, const Session& session) override;
  base::Result<std::optional<control::v1::Result>> Load(std::string_view operation_id,
                                                        std::string_view type) override;
  base::Error Save(const control::v1::Result& result) override;

  // Removes each stored successful mobile pairing result whose token has
  // expired at `now`, with its binding; error results stay. The number
  // removed.
  base::Result<std::int64_t> PurgeExpiredMobilePairings(base::Time now);

 private:
  friend base::Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view root);
  explicit FileStore(std::string root) : root_(std::move(root)) {}

  base::Result<std::string> path(std::string_view operation_id, std::string_view type) const;
  base::Error bind(const control::v1::Ticket& ticket, const Session& session, bool record);

  std::string root_;
  std::mutex mu_;
};

// A store on `root`, which must be absolute; it is cleaned and created with
// its missing parents (mode 0700).
base::Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view root);

}  // namespace torvex::repoworker
