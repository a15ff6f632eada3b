// Which deleted repositories' archives an operation may recover, until
// when they may be downloaded and until when the arrangement is kept.
//
//   <Root>/<operation_id>.json      RecoveryManifest, written once
//   <Root>/.recovery-manifest.lock  the store lock
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kRecoveryManifestSchema = "torvex.realm-recovery-manifest/v1";
inline constexpr std::int64_t kMaxRecoveryArchiveSize = std::int64_t{1} << 50;

struct RecoveryArchive {
  std::string archive_id;
  std::string repo_id;
  std::string sha256;
  std::int64_t size = 0;

  static auto json_members() {
    using base::json::Member;
    using A = RecoveryArchive;
    return std::tuple{Member("archive_id", &A::archive_id), Member("repo_id", &A::repo_id),
                      Member("sha256", &A::sha256), Member("size", &A::size)};
  }
  friend bool operator==(const RecoveryArchive&, const RecoveryArchive&) = default;
};

struct RecoveryManifest {
  std::string schema;
  std::string operation_id;
  std::string realm_id;
  std::vector<RecoveryArchive> archives;  // none is stored as null
  base::Time download_until;
  base::Time admin_grace_until;
  base::Time created_at;

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using M = RecoveryManifest;
    return std::tuple{Member("schema", &M::schema),
                      Member("operation_id", &M::operation_id),
                      Member("realm_id", &M::realm_id),
                      Member("archives", &M::archives, kNullEmpty),
                      Member("download_until", &M::download_until),
                      Member("admin_grace_until", &M::admin_grace_until),
                      Member("created_at", &M::created_at)};
  }
  friend bool operator==(const RecoveryManifest&, const RecoveryManifest&) = default;
};

base::Error validateRecoveryManifest(const RecoveryManifest& manifest);

// A sorted copy, by archive_id in byte order.
std::vector<RecoveryArchive> SortedRecoveryArchives(const std::vector<RecoveryArchive>& archives);

// A manifest read from its stored text: decoded leniently and checked.
base::Result<RecoveryManifest> decodeRecoveryManifest(std::string_view text);

struct RecoveryManifestStore {
  std::string Root;  // absolute

  // The first write wins; the identical manifest again succeeds.
  [[nodiscard]] base::Error Save(const RecoveryManifest& manifest) const;
  [[nodiscard]] base::Result<RecoveryManifest> Load(std::string_view operation_id) const;
  // Operation ids of the manifests whose admin_grace_until has been reached.
  [[nodiscard]] base::Result<std::vector<std::string>> Expired(base::Time now) const;
  // Removes one manifest whose grace has passed; absence is success.
  [[nodiscard]] base::Error RemoveExpired(std::string_view operation_id, base::Time now) const;
};

}  // namespace torvex::repoworker
