// The service publisher as the repository backend reaches it: through one
// interface per use, so that a backend asks only for what it needs.
#pragma once

#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {

// The service-repository half of repository creation and deletion.
class AuthorityPublisher {
 public:
  virtual ~AuthorityPublisher() = default;
  virtual base::Error Publish(const base::Context& ctx, const std::string& repo_id,
                              const std::string& realm_id, const std::string& display_name,
                              const std::string& url, const std::string& purpose) const = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const = 0;
};

// The committed canonical grant rebuild.
class GrantAuthorityRebuilder {
 public:
  virtual ~GrantAuthorityRebuilder() = default;
  virtual base::Error RebuildGrantAuthority(const base::Context& ctx) const = 0;
};

// Both, over one publisher.
class PublisherAuthority : public AuthorityPublisher, public GrantAuthorityRebuilder {
 public:
  explicit PublisherAuthority(ServicePublisher publisher) : publisher_(std::move(publisher)) {}

  base::Error Publish(const base::Context& ctx, const std::string& repo_id,
                      const std::string& realm_id, const std::string& display_name,
                      const std::string& url, const std::string& purpose) const override {
    return publisher_.Publish(ctx, repo_id, realm_id, display_name, url, purpose);
  }
  base::Error Delete(const base::Context& ctx, const std::string& repo_id,
                     const std::string& realm_id) const override {
    return publisher_.Delete(ctx, repo_id, realm_id);
  }
  base::Error RebuildGrantAuthority(const base::Context& ctx) const override {
    return publisher_.RebuildGrantAuthority(ctx);
  }

  [[nodiscard]] const ServicePublisher& publisher() const { return publisher_; }

 private:
  ServicePublisher publisher_;
};

}  // namespace torvex::repoworker
