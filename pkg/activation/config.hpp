// The activation settings, taken from the server configuration.
#pragma once

#include <string>

#include "base/duration.hpp"

namespace torvex::activation {

struct Config {
  std::string Root;                // the activation root
  std::string ServerDisplayName;   // shown to clients
  std::string SessionRoot;         // empty: <Root>/sessions
  std::string AuthorizedKeysFile;  // generated for the client accounts
  std::string AuthzFile;           // svn authz file of the service repository
  std::string DataAuthzFile;       // svn authz file of the data repositories; may be empty
  std::string ServiceWorkingCopy;
  std::string ServiceRepository;
  std::string RepositoryName;   // validated only
  std::string ClientEntryPath;  // forced command of desktop clients
  std::string MobileEntryPath;  // forced command of mobile devices; may be empty
  std::string SVNBinary;
  std::string SVNServeBinary;
  bool SingleActivationPerRealm = false;  // demo realms: one activation per realm
  base::Duration DemoRealmTTL{};          // zero without demo realms

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace torvex::activation
