// Client-facing URLs of data repositories: the configured prefix (a
// restricted svn+ssh URL for one of the two client accounts) followed by the
// repository id.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::repositoryurl {

// The id the configuration check joins to the prefix.
inline constexpr std::string_view kSampleRepositoryID = "00000000-0000-4000-8000-000000000000";

// prefix + repository_id, after checking both.
base::Result<std::string> Build(std::string_view prefix, std::string_view repository_id);

// The prefix rules, checked on prefix + repository_id.
base::Error ValidatePrefix(std::string_view prefix, std::string_view repository_id);

extern const base::Error ErrInvalidRepositoryID;  // "repository ID is invalid"
// "repository URL prefix must be a non-empty restricted svn+ssh URL ending in /"
extern const base::Error ErrPrefixShape;
// "repository URL prefix must use restricted svn+ssh transport without an explicit port"
extern const base::Error ErrPrefixTransport;

}  // namespace torvex::repositoryurl
