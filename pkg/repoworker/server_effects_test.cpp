#include "pkg/repoworker/server_effects.hpp"

#include <gtest/gtest.h>

namespace torvex::repoworker {
namespace {

// An authority that publishes but cannot rebuild.
class PublishOnly : public AuthorityPublisher {
 public:
  base::Error Publish(const base::Context&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Error Delete(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
};

TEST(UploadProjectionRefreshTest, ReachesTheAuthorityRebuildOrSaysWhatIsMissing) {
  DurableBackend backend;
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload projection publisher unavailable");
  backend.Effects = std::make_shared<const Effects>();
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload projection publisher unavailable");

  auto effects = std::make_shared<ServerEffects>();
  backend.Effects = effects;
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload authority rebuild unavailable");
  effects->Authority = std::make_shared<const PublishOnly>();
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload authority rebuild unavailable");

  // A real publisher's rebuild answers; an incomplete one reads nothing. The
  // lock is free again for the second call.
  effects->Authority = std::make_shared<const PublisherAuthority>(ServicePublisher{});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
              "realm grant publisher is incomplete");
  }
}

}  // namespace
}  // namespace torvex::repoworker
