/*
 * Sends each backchannel operation as one POST and returns the answer only when it passes that
 * operation's checks. The JSON operations share exchangeJSON, which encodes the request, sends it
 * through post, checks status and media type and decodes under a size limit; the calling method
 * then compares the result with what it asked for. Fetch takes a counted place first, reads its
 * metadata from headers and returns the body unread. Connection and place then travel together
 * inside the body until it is closed.
 */
#include "public-shares/backchannel/client.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/media_type.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "public-shares/backchannel/decode_json.hpp"
#include "public-shares/backchannel/protocol.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::publicshares::backchannel {

const base::Error ErrBaseURL = base::Error::New("public share backchannel base URL is invalid");
const base::Error ErrContentType =
    base::Error::New("public share backchannel response content type is invalid");
const base::Error ErrEntryInvalid = base::Error::New("public share backchannel entry is invalid");
const base::Error ErrProjectionInvalid =
    base::Error::New("public share backchannel projection is invalid");
const base::Error ErrRevisionProjectionInvalid =
    base::Error::New("public share backchannel revision projection is invalid");
const base::Error ErrUploadProjectionInvalid =
    base::Error::New("upload channel backchannel projection is invalid");
const base::Error ErrUploadStatusInvalid = base::Error::New("invalid upload status response");
const base::Error ErrPermitInvalid = base::Error::New("public share backchannel permit is invalid");
const base::Error ErrFetchMetadata =
    base::Error::New("public share backchannel fetch metadata is invalid");
const base::Error ErrOTPResponse = base::Error::New("public share recipient OTP response is invalid");
const base::Error ErrOTPGrant = base::Error::New("public share recipient OTP grant is invalid");

namespace {

// Both letter cases pass, so two accepted values may differ in case and still mean the same
// digits.
bool HexOf(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Digits only: no sign, no blank.
std::optional<std::int64_t> Decimal(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  return base::ParseDecimalInt64(text);
}

using Places = std::counting_semaphore<kFetchPlaces>;

// One of the fetch places, given back when it goes.
class fetchPlace {
 public:
  explicit fetchPlace(std::shared_ptr<Places> places) : places_(std::move(places)) {}
  // Moving leaves the source's pointer null, so of the objects a place passes through only the
  // last one gives it back. Assignment is deleted because the defaulted one would drop a held
  // place without releasing it.
  fetchPlace(fetchPlace&&) noexcept = default;
  fetchPlace& operator=(fetchPlace&&) = delete;
  ~fetchPlace() { release(); }
  // The reset makes a second call do nothing. Without it, an explicit release followed by the
  // destructor would raise the semaphore twice for one acquire and let in more fetches than there
  // are places.
  void release() {
    if (places_) places_->release();
    places_.reset();
  }

 private:
  // Shared with the client, so the semaphore still exists when a body outlives the Client that
  // took the place.
  std::shared_ptr<Places> places_;
};

// The answer's body; closing it drops or pools the connection and gives
// the place back.
class fetchedBody final : public authority::LeafBody {
 public:
  fetchedBody(std::unique_ptr<Answer> answer, fetchPlace place)
      : answer_(std::move(answer)), place_(std::move(place)) {}
  // A body that is dropped without Close still gives its place back.
  ~fetchedBody() override { (void)Close(); }

  [[nodiscard]] int fd() const override { return -1; }
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (!answer_) return base::Fail(base::Error::New("fetched body is closed"));
    return answer_->Read(buffer, size);
  }
  base::Error Close() override {
    // A null answer_ marks the body as closed, which makes Close repeatable and lets the
    // destructor call it again.
    if (!answer_) return {};
    answer_->Close();
    answer_.reset();
    // Released after the answer is closed, so another fetch cannot take the place while this
    // exchange is still open.
    place_.release();
    return {};
  }

 private:
  std::unique_ptr<Answer> answer_;
  fetchPlace place_;
};

// The answer of a code request; `status` must be there to be "accepted".
struct codeAnswer {
  std::string Status;
  static auto json_members() { return std::tuple{base::json::Member("status", &codeAnswer::Status)}; }
};

}  // namespace

bool validPermit(const authority::ObjectPermit& permit, std::int64_t revision) {
  const std::string& name = permit.DisplayName;
  // The name's length is counted in bytes: 512 pass, 513 do not. The view is given its length of 3
  // because one built from the bare literal would end at the leading NUL and search for nothing.
  return permit.Revision == revision && HexOf(permit.CacheKey, 64) && !base::IsBlank(name) &&
         name.size() <= 512 && name.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

base::Result<authority::FetchedLeaf> fetchMetadata(const HeaderLookup& header,
                                                   std::int64_t revision) {
  // An unsent header reads as "", which the checks below refuse: it has no digits, the wrong hex
  // length or a blank name.
  auto text = [&](std::string_view name) { return header(name).value_or(""); };
  const std::optional<std::string> length = header("Content-Length");
  const std::optional<std::int64_t> size = Decimal(length.value_or(""));
  const std::optional<std::int64_t> rev = Decimal(text("X-Torvex-Revision"));
  // Display names may hold bytes that do not belong in a header, so they arrive as unpadded
  // base64url; "YQ" stands for "a".
  base::Result<std::string> name =
      base::Base64URLDecode(text("X-Torvex-Display-Name"), base::Padding::kWithout);
  authority::FetchedLeaf leaf;
  leaf.CacheKey = text("X-Torvex-Cache-Key");
  leaf.MD5 = text("X-Torvex-MD5");
  // The order matters: validPermit dereferences name and rev, and is reached only after both are
  // known to be present. The content type is compared as exact text, so a parameter such as ";
  // x=1" is refused here, unlike in exchangeJSON.
  if (!length || !size || !rev || !name || !HexOf(leaf.CacheKey, 64) || !HexOf(leaf.MD5, 32) ||
      header("Content-Type") != "application/octet-stream" ||
      !validPermit(authority::ObjectPermit{leaf.CacheKey, *name, *rev}, revision)) {
    return base::Fail(ErrFetchMetadata);
  }
  leaf.DisplayName = std::move(*name);
  leaf.Revision = *rev;
  leaf.Size = *size;
  // Body is still unset; Fetch attaches it.
  return leaf;
}

// The base URL is not examined here; a bad one shows as ErrBaseURL on the first exchange.
Client::Client(DialFunc dial, std::string base_url, TransportLimits limits)
    : base_url_(std::move(base_url)),
      transport_(std::make_unique<Transport>(std::move(dial), limits)),
      fetch_places_(std::make_shared<std::counting_semaphore<kFetchPlaces>>(kFetchPlaces)) {}

base::Result<std::unique_ptr<Answer>> Client::post(const base::Context& ctx,
                                                   std::string_view route,
                                                   const std::string& body) const {
  base::Result<base::URLParts> url = base::ParseURL(base_url_);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname.empty()) {
    return base::Fail(ErrBaseURL);
  }
  // Only the host part of the base URL is used. A path in it is ignored, since the route is passed
  // as the whole target.
  return transport_->Post(ctx, url->authority, std::string(route), body);
}

// Private and instantiated only by the methods below, which is why the definition can stay out of
// the header.
template <class Req, class Ans>
base::Result<Ans> Client::exchangeJSON(const base::Context& ctx, std::string_view route,
                                       const Req& request) const {
  base::Result<std::string> body = base::json::EncodeCompact(request);
  if (!body) return base::Fail(body.error());
  base::Result<std::unique_ptr<Answer>> answer = post(ctx, route, *body);
  if (!answer) return base::Fail(answer.error());
  std::unique_ptr<Answer> a = std::move(*answer);
  // Any status but 200, a 500 or 503 included, reads as not found, so callers of the JSON
  // operations cannot tell these apart.
  if (a->status() != 200) return base::Fail(authority::ErrNotFound);
  // Parsing separates the type from its parameters, so "application/json; charset=utf-8" is
  // accepted.
  base::Result<base::MediaType> type = base::ParseMediaType(a->header("Content-Type"));
  if (!type || type->type != "application/json") return base::Fail(ErrContentType);
  Ans out{};
  if (base::Error err = decodeJSON(a->Source(), out, kJSONLimit)) return base::Fail(err);
  return out;
}

base::Result<authority::Entry> Client::Enter(const base::Context& ctx, const std::string& alias,
                                             const std::string& slug) const {
  base::Result<authority::Entry> e = exchangeJSON<addressRequest, authority::Entry>(
      ctx, "/v1/entry", addressRequest{std::string(kProtocol), alias, slug});
  if (!e) return e;
  // Validate returns an error, so true means bad. Alias and slug are compared exactly: an answer
  // for "Photos" to a request for "photos" is refused, so one share's data is never returned for
  // another's address.
  if (e->Projection.Validate() || e->Projection.Alias != alias || e->Projection.Slug != slug ||
      e->Revision < 1 || e->ZizuzProof.empty()) {
    return base::Fail(ErrEntryInvalid);
  }
  return e;
}

base::Result<channel::Projection> Client::Inspect(const std::string& alias,
                                                  const std::string& slug) const {
  // The method takes no context, so this runs under the background one and the caller cannot
  // cancel it.
  base::Result<channel::Projection> p = exchangeJSON<addressRequest, channel::Projection>(
      base::Background(), "/v1/inspect", addressRequest{std::string(kProtocol), alias, slug});
  // The test on p lets an error from the exchange pass through unchanged; only a decoded answer
  // that fails the checks becomes ErrProjectionInvalid.
  if (p && (p->Validate() || p->Alias != alias || p->Slug != slug)) {
    return base::Fail(ErrProjectionInvalid);
  }
  return p;
}

base::Result<channel::Projection> Client::InspectAt(const base::Context& ctx,
                                                    const std::string& alias,
                                                    const std::string& slug,
                                                    std::int64_t revision) const {
  base::Result<channel::Projection> p = exchangeJSON<revisionAddressRequest, channel::Projection>(
      ctx, "/v1/inspect-at",
      revisionAddressRequest{std::string(kProtocol), alias, slug, revision});
  if (p && (p->Validate() || p->Alias != alias || p->Slug != slug)) {
    // A separate error from Inspect's, so the text tells which of the two operations was refused.
    return base::Fail(ErrRevisionProjectionInvalid);
  }
  return p;
}

base::Result<channel::UploadProjection> Client::InspectUpload(const std::string& alias,
                                                              const std::string& slug) const {
  base::Result<channel::UploadProjection> p =
      exchangeJSON<addressRequest, channel::UploadProjection>(
          base::Background(), "/v1/upload/inspect",
          addressRequest{std::string(kProtocol), alias, slug});
  if (p && (p->Validate() || p->Alias != alias || p->Slug != slug)) {
    return base::Fail(ErrUploadProjectionInvalid);
  }
  return p;
}

base::Result<channel::UploadStatus> Client::UploadStatus(
    const base::Context& ctx, const authority::UploadStatusRequest& request) const {
  base::Result<channel::UploadStatus> s = exchangeJSON<uploadStatusRequest, channel::UploadStatus>(
      ctx, "/v1/upload/status", uploadStatusRequest{std::string(kProtocol), request});
  // The answer must name the upload that was asked about, besides being valid in itself.
  if (s && (s->UploadID != request.UploadID || !s->Valid())) {
    return base::Fail(ErrUploadStatusInvalid);
  }
  return s;
}

base::Result<authority::ObjectPermit> Client::Check(
    const base::Context& ctx, const authority::ObjectRequest& request) const {
  base::Result<authority::ObjectPermit> p = exchangeJSON<objectRequest, authority::ObjectPermit>(
      ctx, "/v1/check", objectRequest{std::string(kProtocol), request});
  if (p && !validPermit(*p, request.Revision)) return base::Fail(ErrPermitInvalid);
  return p;
}

base::Result<authority::FetchedLeaf> Client::Fetch(const base::Context& ctx,
                                                   const authority::ObjectRequest& request) const {
  base::Result<std::string> body =
      base::json::EncodeCompact(objectRequest{std::string(kProtocol), request});
  if (!body) return base::Fail(body.error());
  // Taken after encoding, so a request that cannot be encoded costs no place. try_acquire does not
  // wait: with two bodies open, a third call fails at once and nothing is sent.
  if (!fetch_places_->try_acquire()) {
    return base::Fail(base::Wrapf(storage::ErrUnavailable, "backchannel fetches busy: {}"));
  }
  // From here each return gives the place back through the destructor. It is declared before the
  // answer, so on an early return the answer is destroyed first and the place freed after it.
  fetchPlace place(fetch_places_);
  base::Result<std::unique_ptr<Answer>> answer = post(ctx, "/v1/fetch", *body);
  if (!answer) return base::Fail(answer.error());
  std::unique_ptr<Answer> a = std::move(*answer);  // closed on every early return
  // Must precede the general test below, which would turn a busy or full storage into not found.
  if (a->status() == 503) return base::Fail(storage::ErrUnavailable);
  if (a->status() != 200) return base::Fail(authority::ErrNotFound);
  base::Result<authority::FetchedLeaf> leaf =
      fetchMetadata([&](std::string_view name) -> std::optional<std::string> {
        // The flag separates a header that was not sent from one sent with an empty value.
        bool present = false;
        std::string value = a->header(name, &present);
        if (!present) return std::nullopt;
        return value;
      }, request.Revision);
  if (!leaf) return leaf;
  // Both moves hand over ownership: the local place is now empty and releases nothing on return,
  // and the connection stays taken until the body is closed.
  leaf->Body = std::make_unique<fetchedBody>(std::move(a), std::move(place));
  return leaf;
}

base::Error Client::RequestRecipientOTP(const base::Context& ctx,
                                        const recipientotp::Request& request) const {
  base::Result<codeAnswer> a = exchangeJSON<recipientRequest, codeAnswer>(
      ctx, "/v1/recipient/request", recipientRequest{std::string(kProtocol), request});
  if (!a) return a.error();
  // An answer of {} leaves Status empty and ends here too.
  if (a->Status != "accepted") return ErrOTPResponse;
  return {};
}

base::Result<recipientotp::Grant> Client::VerifyRecipientOTP(
    const base::Context& ctx, const recipientotp::VerifyRequest& request) const {
  base::Result<recipientotp::Grant> g = exchangeJSON<recipientVerifyRequest, recipientotp::Grant>(
      ctx, "/v1/recipient/verify", recipientVerifyRequest{std::string(kProtocol), request});
  // The hash is 64 digits because a SHA-256 has 256 bits and each hex digit holds four.
  if (g && (!HexOf(g->InvitationSHA256, 64) || g->Epoch.empty() || g->ExpiresAt.is_zero())) {
    return base::Fail(ErrOTPGrant);
  }
  return g;
}

}  // namespace torvex::publicshares::backchannel
