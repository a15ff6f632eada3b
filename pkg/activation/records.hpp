// The files of the activation store: activation records, possession
// receipts and realm removal fences, with the store's own read and write
// rules.
//
// Layout below the activation root:
//   records/<operation_id>.json            Record
//   proofs/<operation_id>.json             Receipt
//   realm-removal-fences/<realm_id>.json   RealmRemovalFence
//   .activation.lock                       the store lock
// Reads are strict (size first, undeclared members and trailing data
// refused, the exact schema) but make no file type, owner or mode check.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "pkg/onboarding/records.hpp"

namespace torvex::activation {

inline constexpr std::string_view kRecordSchema = "torvex.activation-record/v1";
inline constexpr std::string_view kReceiptSchema = "torvex.possession-receipt/v1";
inline constexpr std::string_view kFenceSchema = "torvex.realm-removal-fence/v1";
inline constexpr std::size_t kMaxStoreFileBytes = 64 * 1024;

inline constexpr std::string_view kStateStaged = "staged";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateRevoking = "revoking";
inline constexpr std::string_view kStateRevoked = "revoked";
inline constexpr std::string_view kStateExpired = "expired";

extern const base::Error ErrStoreFileTooLarge;  // "activation JSON exceeds 64 KiB"
extern const base::Error ErrTrailingData;       // "activation JSON contains trailing data"

struct Record {
  std::string schema;
  std::string operation_id;
  std::string deploy_request_id;
  std::string client_id;
  std::string realm_id;
  std::string kind;  // empty or "desktop", or "mobile"
  std::vector<onboarding::MobileRepositoryGrant> repositories;
  std::string installation_public_key;  // canonical: type, key, comment
  std::string installation_fingerprint;
  std::string state;
  base::Time created_at;
  base::Time expires_at;
  std::optional<base::Time> activated_at;
  std::int64_t service_revision = 0;
  std::optional<base::Time> revoked_at;
  std::string revoke_reason;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Record;
    return std::tuple{Member("schema", &R::schema),
                      Member("operation_id", &R::operation_id),
                      Member("deploy_request_id", &R::deploy_request_id),
                      Member("client_id", &R::client_id),
                      Member("realm_id", &R::realm_id),
                      Member("kind", &R::kind, kOmitEmpty),
                      Member("repositories", &R::repositories, kOmitEmpty),
                      Member("installation_public_key", &R::installation_public_key),
                      Member("installation_fingerprint", &R::installation_fingerprint),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("expires_at", &R::expires_at),
                      Member("activated_at", &R::activated_at, kOmitEmpty),
                      Member("service_revision", &R::service_revision, kOmitEmpty),
                      Member("revoked_at", &R::revoked_at, kOmitEmpty),
                      Member("revoke_reason", &R::revoke_reason, kOmitEmpty)};
  }
  friend bool operator==(const Record&, const Record&) = default;
};

struct Receipt {
  std::string schema;
  std::string operation_id;
  std::string client_id;
  base::Time at;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Receipt::schema),
                      Member("operation_id", &Receipt::operation_id),
                      Member("client_id", &Receipt::client_id), Member("at", &Receipt::at)};
  }
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct RealmRemovalFence {
  std::string schema;
  std::string operation_id;
  std::string realm_id;
  std::vector<std::string> client_ids;  // sorted, unique; null when empty
  base::Time created_at;

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using F = RealmRemovalFence;
    return std::tuple{Member("schema", &F::schema), Member("operation_id", &F::operation_id),
                      Member("realm_id", &F::realm_id),
                      Member("client_ids", &F::client_ids, kNullEmpty),
                      Member("created_at", &F::created_at)};
  }
  friend bool operator==(const RealmRemovalFence&, const RealmRemovalFence&) = default;
};

// The strict decoding of one store file's content into `target`, which
// must have a `schema` member equal to `schema`. No file is touched: the
// readers and the fuzz targets share it.
template <class T>
base::Error decodeStrict(std::string_view text, std::string_view schema, T& target) {
  if (text.size() > kMaxStoreFileBytes) return ErrStoreFileTooLarge;
  base::Result<std::size_t> end = base::json::DecodeFirst(text, target, base::json::Mode::kStrict);
  if (!end) return end.error();
  if (base::json::InspectTail(text, *end).kind != base::json::TailKind::kEnd) {
    return ErrTrailingData;
  }
  if (target.schema != schema) {
    return base::Errorf("unexpected activation schema {}", base::quote(target.schema));
  }
  return {};
}

// The file at `path` (at most 64 KiB are read; a larger one is refused
// before decoding). Read errors, not found included, come back unchanged.
base::Result<std::string> readStoreFile(const std::string& path);

template <class T>
base::Error readStrict(const std::string& path, std::string_view schema, T& target) {
  base::Result<std::string> text = readStoreFile(path);
  if (!text) return text.error();
  return decodeStrict(*text, schema, target);
}

base::Result<Record> readRecord(const std::string& path);
base::Result<Receipt> readReceipt(const std::string& path);

// The records of <root>/records, sorted by client_id (files whose name ends
// in ".json"; directories passed over). A file that does not read is given
// to `unreadable`: its error ends the listing, none passes over the file. A
// missing directory holds no records.
using UnreadableRecord = std::function<base::Error(const std::string& path, const base::Error& err)>;
base::Result<std::vector<Record>> listRecords(const std::string& root,
                                              const UnreadableRecord& unreadable);

// Replaces `path` with `bytes`: ".activation-<random>.tmp" in the same
// directory (made 0700 when missing), `mode`, fsync, rename, directory sync.
base::Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

// The value indented by two spaces with one final line feed.
template <class T>
base::Error atomicWriteJSON(const std::string& path, const T& value, mode_t mode) {
  base::Result<std::string> text = base::json::EncodeIndented(value);
  if (!text) return text.error();
  text->push_back('\n');
  return atomicWrite(path, *text, mode);
}

// The store lock: the lock file's directory made 0700 when missing, then an
// exclusive flock polled every 20 ms until `ctx` ends.
base::Error withFileLockContext(const base::Context& ctx, const std::string& path,
                                const std::function<base::Error()>& function);

}  // namespace torvex::activation
