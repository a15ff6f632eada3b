// The canonical grant model and its two derived products: every active
// client's repository list and the data repositories' authz file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

inline constexpr const char* kLargeFileArea = ".torvex-whales";
inline constexpr std::string_view kPurposeUploadShelf = "upload_shelf";
inline constexpr std::string_view kPurposeUploadTrash = "upload_trash";

struct canonicalGrantClient {
  std::string RealmID;
  std::string Kind;  // "mobile"; anything else is a desktop client
};

// Repository id to record, every state but "deleted".
using GrantRepositories = std::map<std::string, repositoryRecord>;
// "<repo_id>:<recipient_realm_id>" to the active grant.
using GrantIndex = std::map<std::string, RealmGrantRecord>;
using GrantClients = std::map<std::string, canonicalGrantClient>;
// Client id to (repository id to access).
using EffectiveAccess = std::map<std::string, std::map<std::string, std::string>>;

struct GrantModel {
  GrantRepositories repositories;
  GrantIndex grants;
  GrantClients clients;
};

// The repositories one client may reach, sorted by repo_id. A mobile client
// keeps only what `current` already lists, never gains access back, and
// sees no special-purpose repository; role "ro", upload shelves and
// read-only archives give "r".
std::vector<clientview::Repository> projectedRepositories(
    const GrantRepositories& repositories, const GrantIndex& grants, std::string_view realm_id,
    std::string_view role, std::string_view kind,
    const std::vector<clientview::Repository>& current);

// The whole data authz file: owner, writer and reader groups of client ids
// per repository, then one section per repository and one closing its
// large-file area to everybody.
std::string renderCanonicalGrantAuthz(const GrantRepositories& repositories,
                                      const GrantClients& clients,
                                      const EffectiveAccess& effective);

}  // namespace torvex::repoworker
