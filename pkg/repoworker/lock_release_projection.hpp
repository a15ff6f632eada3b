// How the lock release handlers reach the client views.
#pragma once

#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/repoworker/lock_release_record.hpp"

namespace torvex::repoworker {

struct ServicePublisher;

class LockReleaseProjector {
 public:
  virtual ~LockReleaseProjector() = default;
  virtual base::Error PublishLockRelease(const base::Context& ctx,
                                         const LockReleaseRecord& record) const = 0;
};

// The service publisher as the handlers' projector.
class PublisherLockProjector final : public LockReleaseProjector {
 public:
  explicit PublisherLockProjector(std::shared_ptr<const ServicePublisher> publisher)
      : publisher_(std::move(publisher)) {}
  base::Error PublishLockRelease(const base::Context& ctx,
                                 const LockReleaseRecord& record) const override;

 private:
  std::shared_ptr<const ServicePublisher> publisher_;
};

}  // namespace torvex::repoworker
