#include "tests/harness/links_publish.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

void PublishRepository(const std::string& dir, const std::string& path, const std::string& bytes,
                       const std::vector<RepositoryShare>& shares) {
  constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
  constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
  repoworker::testing::AuthorityRecords records(dir + "/wc");
  records.Realm(kRealm, "kasia");
  records.Repository(kRepo, kRealm);
  Tool("svnadmin", {"create", dir + "/repos/" + kRepo});
  WriteText(dir + "/scratch", bytes, 0644);
  base::Command put;
  put.path = "/usr/bin/svnmucc";
  put.args = {"-m", "c", "-U", "file://" + dir + "/repos/" + kRepo, "put", dir + "/scratch", path};
  put.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  const Outcome r = RunCommand(put, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;

  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(dir + "/etc/server.json", serverconfig::SecretOTP);
  ASSERT_TRUE(config) << config.error().text();
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = dir + "/wc";
  publicshares::channel::Store store;
  store.Root = dir + "/results/public-shares";
  store.Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
  store.TokenKey = config->Onboarding.OTPPepper;
  for (const RepositoryShare& s : shares) {
    publicshares::manifest::Share share;
    share.OwnerRealm = kRealm;
    share.RepoID = kRepo;
    share.SourceRoot = ".";
    share.Slug = s.slug;
    share.Password = s.password_verifier;
    auto made = store.Create(s.channel_id, kRealm, share);
    ASSERT_TRUE(made) << made.error().text();
  }
}

}  // namespace torvex::e2e
