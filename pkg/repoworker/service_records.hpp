// The canonical records of the service working copy (repositories, realms,
// client instances) and the path rules and readers their users share.
//
// Layout, relative to the working copy root:
//   format.json                                   torvex.service-repository/v1
//   admin/realms/<realm_id>.json                  realmRecord
//   admin/clients/<client_id>.json                clientInstanceRecord
//   admin/repositories/<repo_id>.json             repositoryRecord
//   admin/grants/<repo_id>/<recipient>.json       RealmGrantRecord (realm_grant.hpp)
// Records are written with atomicJSON (authority.hpp) and read leniently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "pkg/repoworker/archive_policy.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kServiceRepositoryFormatSchema = "torvex.service-repository/v1";
inline constexpr std::string_view kRepositoryRecordSchema = "torvex.repository/v1";
inline constexpr std::string_view kRealmRecordSchema = "torvex.realm/v1";
inline constexpr std::string_view kClientInstanceRecordSchema = "torvex.client-instance/v1";

inline constexpr std::string_view kRepositoryStateInitializing = "initializing";
inline constexpr std::string_view kRepositoryStateActive = "active";
inline constexpr std::string_view kRepositoryStateDeleted = "deleted";

struct repositoryRecord {
  std::string schema;
  std::string repo_id;
  std::string owner_realm_id;
  std::string display_name;
  std::string url;
  std::string state;  // "initializing", "active" or "deleted"
  base::Time created_at;
  std::string editing_policy;      // empty (free) or "lock_required"
  std::string purpose;             // "upload_shelf" or "upload_trash"
  std::string parent_repo_id;      // upload shelves only
  std::optional<RepositoryArchivePolicy> archive_policy;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = repositoryRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("repo_id", &R::repo_id),
                      Member("owner_realm_id", &R::owner_realm_id),
                      Member("display_name", &R::display_name),
                      Member("url", &R::url),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("editing_policy", &R::editing_policy, kOmitEmpty),
                      Member("purpose", &R::purpose, kOmitEmpty),
                      Member("parent_repo_id", &R::parent_repo_id, kOmitEmpty),
                      Member("archive_policy", &R::archive_policy, kOmitEmpty)};
  }
  friend bool operator==(const repositoryRecord&, const repositoryRecord&) = default;

  // An archive policy in any state but "released".
  [[nodiscard]] bool archiveProtected() const;
  // archiveProtected and not "freezing": no client may write.
  [[nodiscard]] bool archiveReadOnly() const;
};

struct realmRecord {
  std::string schema;
  std::string realm_id;
  std::string state;  // "active"
  base::Time created_at;
  std::string alias;                 // normalised realm alias
  std::string directory_visibility;  // "hidden" or "listed"
  std::optional<realmbranding::Branding> public_branding;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = realmRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("realm_id", &R::realm_id),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("alias", &R::alias, kOmitEmpty),
                      Member("directory_visibility", &R::directory_visibility, kOmitEmpty),
                      Member("public_branding", &R::public_branding, kOmitEmpty)};
  }
  friend bool operator==(const realmRecord&, const realmRecord&) = default;
};

// Members in byte order of their names: the form its writer, which builds
// it as a map, produces.
struct clientInstanceRecord {
  std::optional<base::Time> activated_at;  // null: revoked before publication
  std::string client_id;
  base::Time created_at;
  std::string fingerprint;
  std::string kind;  // "mobile", "desktop" or empty; always written
  std::string public_key;
  std::string realm_id;
  std::string revoke_reason;             // revoked form only
  std::optional<base::Time> revoked_at;  // revoked form only
  std::string schema;
  std::string state;  // "active" or "revoked"

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = clientInstanceRecord;
    return std::tuple{Member("activated_at", &R::activated_at),
                      Member("client_id", &R::client_id),
                      Member("created_at", &R::created_at),
                      Member("fingerprint", &R::fingerprint),
                      Member("kind", &R::kind),
                      Member("public_key", &R::public_key),
                      Member("realm_id", &R::realm_id),
                      Member("revoke_reason", &R::revoke_reason, kOmitEmpty),
                      Member("revoked_at", &R::revoked_at, kOmitEmpty),
                      Member("schema", &R::schema),
                      Member("state", &R::state)};
  }
  friend bool operator==(const clientInstanceRecord&, const clientInstanceRecord&) = default;
};

// <service_wc>/admin/repositories/<repo_id>.json. Refuses an id that is
// empty, "." or "..", or holds "/", "\" or NUL ("invalid repository id %q"),
// and one whose path leaves the records directory. No UUID check.
base::Result<std::string> repositoryRecordPath(const std::string& service_wc,
                                               std::string_view repo_id);

// <service_wc>/admin/realms/<realm_id>.json; the id must parse as a UUID
// ("invalid realm id %q").
base::Result<std::string> realmRecordPath(const std::string& service_wc, std::string_view realm_id);

// <service_wc>/admin/clients/<client_id>.json; the id must parse as a UUID
// ("invalid client id %q").
base::Result<std::string> clientInstanceRecordPath(const std::string& service_wc,
                                                   std::string_view client_id);

// The paths of the entries of `dir` that are not directories and whose
// names end in ".json", in name order. A missing directory has none when
// `missing_ok`; every other listing error is returned.
base::Result<std::vector<std::string>> listRecordFiles(const std::string& dir, bool missing_ok);

// The whole file at `path`, without a size limit.
base::Result<std::string> readWholeFile(const std::string& path);

// Reads the whole file and decodes it leniently into `target` (undeclared
// members ignored, trailing data refused). Read and decode errors are
// returned unchanged.
template <class T>
base::Error decodeJSONFile(const std::string& path, T& target) {
  base::Result<std::string> text = readWholeFile(path);
  if (!text) return text.error();
  return base::json::Decode(*text, target, base::json::Mode::kLenient);
}

// The repository record at `path`, read whole and decoded leniently: a read
// error (a missing file included) is returned unchanged, a record that does
// not decode gives `invalid`. Schema and identity are the caller's.
base::Result<repositoryRecord> readRepositoryRecord(const std::string& path,
                                                    const base::Error& invalid);

// Every record of <service_wc>/admin/repositories in name order, each with
// the repository schema ("canonical repository record is invalid"); a
// missing directory holds none when `missing_ok`.
base::Result<std::vector<repositoryRecord>> readRepositoryRecords(const std::string& service_wc,
                                                                  bool missing_ok);

// The realm record at `path` with its alias and branding in normalised form;
// a stored alias, directory visibility or branding that breaks its rule is
// refused. schema, realm_id and state are left to the caller to check.
base::Result<realmRecord> readRealmRecord(const std::string& path);

}  // namespace torvex::repoworker
