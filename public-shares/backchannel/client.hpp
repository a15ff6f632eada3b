// The link service's side of the backchannel: nine operations, each one
// POST to the authority whose answer is checked before a caller sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/backchannel/transport.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/recipientotp/service.hpp"

namespace torvex::publicshares::backchannel {

// The Host of every request; never resolved, the dial function picks the peer.
inline constexpr std::string_view kBaseURL = "http://public-authority.invalid";
// Fetch exchanges held at once (from Fetch until the body is closed); the
// authority serves no more, and a third is refused here unsent.
inline constexpr std::ptrdiff_t kFetchPlaces = 2;

extern const base::Error ErrBaseURL;           // "public share backchannel base URL is invalid"
extern const base::Error ErrContentType;       // "public share backchannel response content type is invalid"
extern const base::Error ErrEntryInvalid;      // "public share backchannel entry is invalid"
extern const base::Error ErrProjectionInvalid; // "public share backchannel projection is invalid"
extern const base::Error ErrRevisionProjectionInvalid;  // "... revision projection is invalid"
extern const base::Error ErrUploadProjectionInvalid;    // "upload channel backchannel projection is invalid"
extern const base::Error ErrUploadStatusInvalid;        // "invalid upload status response"
extern const base::Error ErrPermitInvalid;     // "public share backchannel permit is invalid"
extern const base::Error ErrFetchMetadata;     // "public share backchannel fetch metadata is invalid"
extern const base::Error ErrOTPResponse;       // "public share recipient OTP response is invalid"
extern const base::Error ErrOTPGrant;          // "public share recipient OTP grant is invalid"

// The permit names the requested revision, a 64-digit hex cache key and a
// usable display name.
bool validPermit(const authority::ObjectPermit& permit, std::int64_t revision);

// A header's value; nullopt when it was not sent.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The metadata of a fetch answer (all but the body) checked against the
// requested revision; any failure is ErrFetchMetadata.
base::Result<authority::FetchedLeaf> fetchMetadata(const HeaderLookup& header,
                                                   std::int64_t revision);

class Client {
 public:
  // Without a dial function every exchange fails with ErrNoDialer.
  explicit Client(DialFunc dial, std::string base_url = std::string(kBaseURL),
                  TransportLimits limits = {});

  base::Result<authority::Entry> Enter(const base::Context& ctx, const std::string& alias,
                                       const std::string& slug) const;
  base::Result<channel::Projection> Inspect(const std::string& alias,
                                            const std::string& slug) const;
  base::Result<channel::Projection> InspectAt(const base::Context& ctx, const std::string& alias,
                                              const std::string& slug,
                                              std::int64_t revision) const;
  base::Result<channel::UploadProjection> InspectUpload(const std::string& alias,
                                                        const std::string& slug) const;
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const authority::UploadStatusRequest& request) const;
  base::Result<authority::ObjectPermit> Check(const base::Context& ctx,
                                              const authority::ObjectRequest& request) const;
  // The body comes unread; until it is closed the connection and one of
  // the two fetch places stay taken. Its fd() is -1: read it.
  base::Result<authority::FetchedLeaf> Fetch(const base::Context& ctx,
                                             const authority::ObjectRequest& request) const;
  base::Error RequestRecipientOTP(const base::Context& ctx,
                                  const recipientotp::Request& request) const;
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& request) const;

  [[nodiscard]] const Transport& transport() const { return *transport_; }

 private:
  template <class Req, class Ans>
  base::Result<Ans> exchangeJSON(const base::Context& ctx, std::string_view route,
                                 const Req& request) const;
  base::Result<std::unique_ptr<Answer>> post(const base::Context& ctx, std::string_view route,
                                             const std::string& body) const;

  std::string base_url_;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<std::counting_semaphore<kFetchPlaces>> fetch_places_;
};

}  // namespace torvex::publicshares::backchannel
