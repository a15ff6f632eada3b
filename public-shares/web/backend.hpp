// What the link pages ask of the public share authority. Any error means
// "not available" to the pages; the backchannel client is the real one.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/recipientotp/service.hpp"

namespace torvex::publicshares::web {

// Handler reaches the authority through this interface, which lets the tests put a class of their
// own behind it. Every operation is const, and failures come back as values.
class Backend {
 public:
  // Virtual so that deletion through a Backend pointer runs the destructor of the real class.
  virtual ~Backend() = default;

  // The permit holds the CacheKey of the leaf. prepareBundle asks for it before it looks in the
  // cache, so even a cached leaf needs a permit for each bundle.
  virtual base::Result<authority::ObjectPermit> Check(
      const base::Context& ctx, const authority::ObjectRequest& request) const = 0;
  // An entry joins the projection with its revision and proof, which later object requests carry
  // again.
  virtual base::Result<authority::Entry> Enter(const base::Context& ctx, const std::string& alias,
                                               const std::string& slug) const = 0;
  // The body comes unread and must be closed.
  virtual base::Result<authority::FetchedLeaf> Fetch(
      const base::Context& ctx, const authority::ObjectRequest& request) const = 0;
  virtual base::Result<channel::Projection> Inspect(const std::string& alias,
                                                    const std::string& slug) const = 0;
  virtual base::Result<channel::UploadProjection> InspectUpload(const std::string& alias,
                                                                const std::string& slug) const = 0;
  // There is no value to return: an error that tests false means success.
  virtual base::Error RequestRecipientOTP(const base::Context& ctx,
                                          const recipientotp::Request& request) const = 0;
  virtual base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& request) const = 0;
  // Unlike Inspect, this names the revision it asks about.
  virtual base::Result<channel::Projection> InspectAt(const base::Context& ctx,
                                                      const std::string& alias,
                                                      const std::string& slug,
                                                      std::int64_t revision) const = 0;
  virtual base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const authority::UploadStatusRequest& request) const = 0;
};

}  // namespace torvex::publicshares::web
