// A repository authority for tests and benchmarks of the channel store: every
// realm is active under the alias "acme" and owns every repository.
#pragma once

#include <string>

#include "public-shares/channel/store.hpp"

namespace torvex::publicshares::channel::testing {

class EveryRealm final : public RepositoryAuthority {
 public:
  base::Result<std::string> ActiveRealmAlias(const std::string&) const override {
    return std::string("acme");
  }
  base::Result<realmbranding::Branding> ActiveRealmBranding(const std::string&) const override {
    return realmbranding::Branding{};
  }
  base::Error OwnsActiveRepository(const std::string&, const std::string&) const override {
    return {};
  }
};

}  // namespace torvex::publicshares::channel::testing
