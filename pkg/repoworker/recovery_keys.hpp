// Which public key may download an operation's recovery archives, and
// until when.
//
//   <Root>/<operation_id>.json  RecoveryKeyRecord, written once
//   <Root>/.recovery-key.lock   the store lock
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kRecoveryKeySchema = "torvex.realm-recovery-key/v1";
// Far above any record the store writes.
inline constexpr std::size_t kMaxRecoveryKeyRecordSize = 64 * 1024;

struct RecoveryKeyRecord {
  std::string schema;
  std::string operation_id;
  std::string realm_id;
  std::string public_key;  // "ssh-ed25519 <base64>"
  base::Time download_until;
  base::Time created_at;

  static auto json_members() {
    using base::json::Member;
    using K = RecoveryKeyRecord;
    return std::tuple{Member("schema", &K::schema),
                      Member("operation_id", &K::operation_id),
                      Member("realm_id", &K::realm_id),
                      Member("public_key", &K::public_key),
                      Member("download_until", &K::download_until),
                      Member("created_at", &K::created_at)};
  }
  friend bool operator==(const RecoveryKeyRecord&, const RecoveryKeyRecord&) = default;
};

// One comment-free Ed25519 key without options, as "ssh-ed25519 <base64>".
base::Result<std::string> normalizeRecoveryPublicKey(std::string_view text);

base::Error validateRecoveryKey(const RecoveryKeyRecord& key);

// A key record read from its stored text: decoded leniently and checked.
base::Result<RecoveryKeyRecord> decodeRecoveryKey(std::string_view text);

struct RecoveryKeyStore {
  std::string Root;  // absolute

  // Binds the key to the manifest's operation; the first write wins. A
  // record its own readers would refuse (the download window already
  // closed) is not written.
  [[nodiscard]] base::Result<RecoveryKeyRecord> Bind(std::string_view public_key,
                                                     const RecoveryManifest& manifest) const;
  // Absence is success.
  [[nodiscard]] base::Error Remove(std::string_view operation_id) const;
  // The first record in name order that binds this key and whose window is
  // still open at `now`. Records that cannot be read as strict private
  // files, do not decode or have expired are passed over, so one of them
  // never blocks another; no live match is base::ErrNotExist. A store that
  // cannot be listed is its error.
  [[nodiscard]] base::Result<RecoveryKeyRecord> FindByPublicKey(std::string_view public_key,
                                                                base::Time now) const;
};

}  // namespace torvex::repoworker
