/*
 * Checks where a Runner gets its ownership manager: NewRunner installs one backed by the host, and
 * a default-constructed Runner reaches the same kind through ownership(). The first test also
 * checks that the arguments are stored as given.
 */
#include "internal/serverinstall/updater/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace torvex::serverinstall::updater {
namespace {

// A fetcher for a test that must not fetch: Cat fails and puts the requested path in the error.
class NoFetch : public svnfetch::Fetcher {
 public:
  base::Result<std::string> Cat(const base::Context&, std::string_view path) override {
    return base::Fail(base::Errorf("no fetch of {}", path));
  }
};

TEST(RunnerTest, NewRunnerUsesTheHostOwnership) {
  auto config = std::make_shared<config::Config>();
  config->RepoURL = "https://r.example/torvex";
  auto fetcher = std::make_shared<NoFetch>();
  std::ostringstream out;
  std::istringstream in("yes\n");
  Runner r = NewRunner(config, fetcher, nullptr, out, in);
  EXPECT_EQ(r.Config, config);
  EXPECT_EQ(r.Fetcher, fetcher);
  EXPECT_EQ(r.Platform, nullptr);
  EXPECT_EQ(r.Out, &out);
  EXPECT_EQ(r.In, &in);
  ASSERT_NE(dynamic_cast<const platform::SystemOwnership*>(r.Ownership.get()), nullptr);
  EXPECT_EQ(&r.ownership(), r.Ownership.get());
}

TEST(RunnerTest, UnsetOwnershipFallsBackToTheHost) {
  Runner r;
  const platform::OwnershipManager& o = r.ownership();
  EXPECT_NE(dynamic_cast<const platform::SystemOwnership*>(&o), nullptr);
  // Looks the names up on the host itself, where root is user 0 and group 0.
  base::Result<platform::Ownership> root = o.Resolve("root", "root");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, (platform::Ownership{0, 0}));
}

}  // namespace
}  // namespace torvex::serverinstall::updater
