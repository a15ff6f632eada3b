/*
 * Routes a POST by its exact path, decodes the JSON envelope that path expects, asks the authority
 * and writes the result back as JSON. Decode yields nothing for a wrong media type, body or
 * protocol, and Answer turns an authority's error into the same 404. A download also takes a slot,
 * held until the handler leaves, and sends a staged file instead of JSON. Each branch returns
 * after its answer, so a request never gets two.
 */
#include "public-shares/backchannel/server.hpp"

#include <optional>

#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "public-shares/backchannel/decode_json.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::publicshares::backchannel {

namespace {

// Copied into each answer before other headers are added, which is why it comes first on the wire.
const Headers kNoStore = {{"Cache-Control", "no-store"}};

// Sharing one answer keeps a malformed request and an unknown share indistinguishable to the
// caller.
void Refuse(ResponseWriter& w) { WriteError(w, 404, "not found", kNoStore); }

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view value) {
  // Without a semicolon the position is npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  const std::size_t semi = value.find(';');
  return base::ToLower(base::TrimSpace(value.substr(0, semi)));
}

template <class T>
std::optional<T> Decode(const Request& r) {
  if (MediaType(r.content_type) != "application/json") return std::nullopt;
  T envelope;
  // decodeJSON returns an error, so true means that decoding failed.
  if (decodeJSON(StringSource(r.body), envelope, kJSONLimit)) return std::nullopt;
  if (envelope.Protocol != kProtocol) return std::nullopt;
  return envelope;
}

template <class T>
void WriteJSON(ResponseWriter& w, const T& value) {
  // Encoded in full before anything is sent, so a failure here can still become a 404.
  base::Result<std::string> text = base::json::EncodeCompact(value);
  if (!text) {
    Refuse(w);
    return;
  }
  text->push_back('\n');
  Headers h = kNoStore;
  h.emplace_back("Content-Type", "application/json");
  w.Send(200, h, *text);
}

template <class T>
void Answer(ResponseWriter& w, const base::Result<T>& result) {
  // The kind of error is dropped on purpose of the uniform refusal; only the download path looks
  // at it.
  if (!result) return Refuse(w);
  WriteJSON(w, *result);
}

// A fetch slot, given back when the handler leaves.
struct Slot {
  // Null means that no slot is held, and the destructor then releases nothing.
  FetchSlots* slots = nullptr;
  ~Slot() {
    if (slots != nullptr) slots->release();
  }
};

}  // namespace

std::string_view TargetPath(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  return target.substr(0, end);
}

void WriteError(ResponseWriter& w, int status, std::string_view text, Headers headers) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  w.Send(status, headers, body);
}

void Server::ServeHTTP(const base::Context& ctx, const Request& r, ResponseWriter& w) const {
  if (r.method != "POST" || authority == nullptr) return Refuse(w);
  const std::string_view path = TargetPath(r.target);
  const Authority& a = *authority;
  // Paths are compared byte for byte, so "/v1/entry/" and "/v1/Entry" fall through to the refusal.
  if (path == "/v1/entry") {
    auto e = Decode<addressRequest>(r);
    if (!e) return Refuse(w);
    return Answer(w, a.Enter(ctx, e->Alias, e->Slug));
  }
  if (path == "/v1/inspect") {
    auto e = Decode<addressRequest>(r);
    if (!e) return Refuse(w);
    return Answer(w, a.Inspect(e->Alias, e->Slug));
  }
  if (path == "/v1/inspect-at") {
    // Asked before decoding, so an operation that is not offered costs no parsing.
    if (!a.OffersInspectAt()) return Refuse(w);
    auto e = Decode<revisionAddressRequest>(r);
    if (!e || e->Revision <= 0) return Refuse(w);
    return Answer(w, a.InspectAt(ctx, e->Alias, e->Slug, e->Revision));
  }
  if (path == "/v1/check") {
    auto e = Decode<objectRequest>(r);
    if (!e) return Refuse(w);
    return Answer(w, a.Check(ctx, e->Object));
  }
  if (path == "/v1/upload/inspect") {
    auto e = Decode<addressRequest>(r);
    if (!e) return Refuse(w);
    return Answer(w, a.InspectUpload(e->Alias, e->Slug));
  }
  if (path == "/v1/upload/status") {
    if (!a.OffersUploadStatus()) return Refuse(w);
    auto e = Decode<uploadStatusRequest>(r);
    if (!e) return Refuse(w);
    return Answer(w, a.UploadStatus(ctx, e->Request));
  }
  if (path == "/v1/recipient/request") {
    auto e = Decode<recipientRequest>(r);
    if (!e) return Refuse(w);
    if (a.RequestRecipientOTP(ctx, e->Request)) return Refuse(w);
    return WriteJSON(w, acceptedAnswer{});
  }
  if (path == "/v1/recipient/verify") {
    auto e = Decode<recipientVerifyRequest>(r);
    if (!e) return Refuse(w);
    return Answer(w, a.VerifyRecipientOTP(ctx, e->Request));
  }
  // Whatever matched no path above ends here, so a new operation has to be added before this line.
  if (path != "/v1/fetch") return Refuse(w);

  auto e = Decode<objectRequest>(r);
  if (!e) return Refuse(w);
  // Declared before the leaf, so it is destroyed after it: the slot comes back only once the
  // staged body is gone. Decoding came first, so a malformed request takes no slot.
  Slot slot;
  if (fetch_slots != nullptr) {
    // A live file must not read as gone because others are downloading:
    // a busy authority answers "unavailable", which the pages retry.
    if (!fetch_slots->try_acquire()) {
      // The slot object is still null here, so leaving releases no permit that was never taken.
      return WriteError(w, 503, "download storage unavailable", kNoStore);
    }
    slot.slots = fetch_slots;
  }
  base::Result<authority::FetchedLeaf> leaf = a.Fetch(ctx, e->Object);
  if (!leaf) {
    if (leaf.error().is(storage::ErrUnavailable)) {
      return WriteError(w, 503, "download storage unavailable", kNoStore);
    }
    return Refuse(w);
  }
  Headers h = kNoStore;
  h.emplace_back("Content-Type", "application/octet-stream");
  // SendFile takes its length header from this list, and the value must equal the size passed to
  // it below.
  h.emplace_back("Content-Length", std::to_string(leaf->Size));
  h.emplace_back("X-Torvex-Cache-Key", leaf->CacheKey);
  h.emplace_back("X-Torvex-MD5", leaf->MD5);
  // A name may hold characters that a header line cannot carry; base64url reduces it to letters,
  // digits, "-" and "_".
  h.emplace_back("X-Torvex-Display-Name",
                 base::Base64URLEncode(leaf->DisplayName, base::Padding::kWithout));
  h.emplace_back("X-Torvex-Revision", std::to_string(leaf->Revision));
  w.SendFile(200, h, leaf->Body->fd(), leaf->Size);
  (void)leaf->Body->Close();
}

}  // namespace torvex::publicshares::backchannel
