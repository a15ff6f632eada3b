// Whether a repository was deleted while a realm owned it or held a grant
// on it, so that the realm's clients learn of the deletion.
#pragma once

#include <string>
#include <string_view>

namespace torvex::repoworker {

// False on every failure. A revoked grant still on record counts.
bool RepositoryDeletedForRealm(const std::string& service_wc, std::string_view repo_id,
                               std::string_view realm_id);

}  // namespace torvex::repoworker
