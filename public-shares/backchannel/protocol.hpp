// The backchannel protocol between the link web service and the authority:
// POST of one JSON envelope to one of nine fixed paths over a Unix socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/recipientotp/service.hpp"

namespace torvex::publicshares::backchannel {

// Compared for exact equality with each envelope's protocol member, so a body naming ".../v2" is
// refused before the authority is asked. Changing it cuts off clients that still send the old
// text.
inline constexpr std::string_view kProtocol = "torvex.public-share-backchannel/v1";
// Request bodies, and JSON answers the client reads.
inline constexpr std::size_t kJSONLimit = 2u << 20;

// The body of the entry, inspect and upload/inspect paths, which differ only in the authority call
// that follows.
struct addressRequest {
  std::string Protocol;
  std::string Alias;
  std::string Slug;

  static auto json_members() {
    using base::json::Member;
    using R = addressRequest;
    // The quoted names are the ones on the wire and the pointers say where each value goes.
    // Renaming a C++ member is harmless; changing a quoted name changes the protocol.
    return std::tuple{Member("protocol", &R::Protocol), Member("alias", &R::Alias),
                      Member("slug", &R::Slug)};
  }
};

// An address pinned to one revision, the body of the inspect-at path.
struct revisionAddressRequest {
  std::string Protocol;
  std::string Alias;
  std::string Slug;
  // The starting value is one the server refuses, as it accepts only revisions above zero; an
  // unset revision cannot pass for a real one.
  std::int64_t Revision = 0;

  static auto json_members() {
    using base::json::Member;
    using R = revisionAddressRequest;
    return std::tuple{Member("protocol", &R::Protocol), Member("alias", &R::Alias),
                      Member("slug", &R::Slug), Member("revision", &R::Revision)};
  }
};

// Shared by check and fetch, so the same body can be checked first and then downloaded.
struct objectRequest {
  std::string Protocol;
  authority::ObjectRequest Object;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("protocol", &objectRequest::Protocol),
                      Member("object", &objectRequest::Object)};
  }
};

// The envelope of one request record under "request".
template <class T>
struct requestEnvelope {
  // The server's Decode reads Protocol from whichever envelope it is given, so a new envelope type
  // needs a member of this name to compile.
  std::string Protocol;
  // Decoded as a nested object, so T must itself be a type the JSON layer can read.
  T Request;

  static auto json_members() {
    using base::json::Member;
    // Inside the template the bare name means this very instantiation, so one definition serves
    // the upload status and both recipient envelopes.
    return std::tuple{Member("protocol", &requestEnvelope::Protocol),
                      Member("request", &requestEnvelope::Request)};
  }
};
using uploadStatusRequest = requestEnvelope<authority::UploadStatusRequest>;
using recipientRequest = requestEnvelope<recipientotp::Request>;
using recipientVerifyRequest = requestEnvelope<recipientotp::VerifyRequest>;

// The answer of "/v1/recipient/request".
struct acceptedAnswer {
  // The default makes a value-initialised answer complete; it is sent as {"status":"accepted"} and
  // a line feed.
  std::string Status = "accepted";
  static auto json_members() {
    return std::tuple{base::json::Member("status", &acceptedAnswer::Status)};
  }
};

// What the server asks. InspectAt and UploadStatus are optional: an
// authority offers them by answering true to the matching question.
class Authority {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~Authority() = default;
  // The HTTP server runs one thread per connection, so calls on one authority can overlap. An
  // implementation that keeps state behind these const methods has to guard it.
  virtual base::Result<authority::ObjectPermit> Check(
      const base::Context& ctx, const authority::ObjectRequest& request) const = 0;
  virtual base::Result<authority::Entry> Enter(const base::Context& ctx, const std::string& alias,
                                               const std::string& slug) const = 0;
  // The leaf carries an open body and its size. The server announces that size as Content-Length,
  // sends as many bytes from the body's descriptor and then closes it.
  virtual base::Result<authority::FetchedLeaf> Fetch(
      const base::Context& ctx, const authority::ObjectRequest& request) const = 0;
  // Takes no context, unlike most calls here, so the end of a request cannot interrupt it.
  virtual base::Result<channel::Projection> Inspect(const std::string& alias,
                                                    const std::string& slug) const = 0;
  virtual base::Result<channel::UploadProjection> InspectUpload(const std::string& alias,
                                                                const std::string& slug) const = 0;
  // An error object that tests true means failure; an empty one makes the server answer
  // "accepted".
  virtual base::Error RequestRecipientOTP(const base::Context& ctx,
                                          const recipientotp::Request& request) const = 0;
  virtual base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& request) const = 0;

  // Asked before the body is decoded. An authority that answers true should override InspectAt as
  // well, or its callers still get "not found" from the default.
  [[nodiscard]] virtual bool OffersInspectAt() const { return false; }
  virtual base::Result<channel::Projection> InspectAt(const base::Context& ctx,
                                                      const std::string& alias,
                                                      const std::string& slug,
                                                      std::int64_t revision) const;
  // Pairs with UploadStatus in the same way, and independently of the question above.
  [[nodiscard]] virtual bool OffersUploadStatus() const { return false; }
  virtual base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const authority::UploadStatusRequest& request) const;
};

// The share resolver as a backchannel authority, with both options.
class ResolverAuthority final : public Authority {
 public:
  // Keeps a reference and copies nothing.
  explicit ResolverAuthority(const authority::Resolver& resolver) : resolver_(resolver) {}

  base::Result<authority::ObjectPermit> Check(
      const base::Context& ctx, const authority::ObjectRequest& request) const override;
  base::Result<authority::Entry> Enter(const base::Context& ctx, const std::string& alias,
                                       const std::string& slug) const override;
  base::Result<authority::FetchedLeaf> Fetch(
      const base::Context& ctx, const authority::ObjectRequest& request) const override;
  base::Result<channel::Projection> Inspect(const std::string& alias,
                                            const std::string& slug) const override;
  base::Result<channel::UploadProjection> InspectUpload(const std::string& alias,
                                                        const std::string& slug) const override;
  base::Error RequestRecipientOTP(const base::Context& ctx,
                                  const recipientotp::Request& request) const override;
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& request) const override;
  // Belongs with the override below: answering false would make the server refuse the path without
  // ever calling it.
  [[nodiscard]] bool OffersInspectAt() const override { return true; }
  base::Result<channel::Projection> InspectAt(const base::Context& ctx, const std::string& alias,
                                              const std::string& slug,
                                              std::int64_t revision) const override;
  [[nodiscard]] bool OffersUploadStatus() const override { return true; }
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const authority::UploadStatusRequest& request) const override;

 private:
  // The resolver must outlive this object and any server that points to it.
  const authority::Resolver& resolver_;
};

}  // namespace torvex::publicshares::backchannel
