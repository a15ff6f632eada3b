// What the administration leaves for the built public share authority to
// serve, made as root in a fixture before the state account is given its
// trees: a realm with its repositories, and the channel store over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

// Realm `realm` named `alias` in the service working copy <dir>/wc, owning
// an empty FSFS repository <dir>/repos/<id> for each of `repos`.
inline void SeedRealmRepositories(const std::string& dir, const std::string& realm,
                                  const std::string& alias, const std::vector<std::string>& repos) {
  repoworker::testing::AuthorityRecords records(dir + "/wc");
  records.Realm(realm, alias);
  for (const std::string& repo : repos) {
    records.Repository(repo, realm);
    Tool("svnadmin", {"create", dir + "/repos/" + repo});
  }
}

// The channel store below <dir>/results/public-shares with the token key of
// the fixture's <dir>/etc/server.json.
inline base::Result<std::unique_ptr<publicshares::channel::Store>> FixtureChannelStore(
    const std::string& dir) {
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(dir + "/etc/server.json", serverconfig::SecretOTP);
  if (!config) return base::Fail(config.error());
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = dir + "/wc";
  auto store = std::make_unique<publicshares::channel::Store>();
  store->Root = dir + "/results/public-shares";
  store->Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
  store->TokenKey = config->Onboarding.OTPPepper;
  return store;
}

}  // namespace torvex::e2e
