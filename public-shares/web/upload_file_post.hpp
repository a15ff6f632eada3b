// One file POST of an upload channel: the multipart form read part by part
// and its one file streamed into the intake quarantine while the authority
// still admits the channel and the invitation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/multipart.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

// Without a limit of the handler's or the store's own.
inline constexpr std::int64_t kDefaultUploadLimit = std::int64_t{64} << 20;
// What the form's other parts and framing may add to the file.
inline constexpr std::int64_t kUploadFraming = std::int64_t{1} << 20;
// Longest grant or invitation value taken from the form; more is cut off.
inline constexpr std::size_t kMaxTokenField = 8192;
inline constexpr std::size_t kMaxRelativePath = 4096;

// The handler's MaxUploadBytes when positive, else the store's MaxBytes
// when positive, else kDefaultUploadLimit.
std::int64_t effectiveUploadLimit(const Handler& h);

enum class uploadVerdict { Accepted, NotFound, Unavailable };

// What the form told before its file; the query's grant and invitation
// come first and are never replaced.
struct uploadFields {
  std::string Grant;
  std::string Invitation;
  std::string RelativePath;
};

// Takes one file part's data; Accepted lets reading go on.
using fileReceiver = std::function<uploadVerdict(const uploadFields& fields,
                                                 const base::MultipartPart& part,
                                                 const base::ByteSource& data)>;

// The parts in order: g, token or invite, relative_path and one file; any
// other part is passed over. Accepted only when exactly one file was
// received and nothing was refused; a malformed body is NotFound.
uploadVerdict readUploadParts(base::MultipartReader& reader, uploadFields& fields,
                              const fileReceiver& receive);

// Run by the intake store while it copies: the authority asked again. A
// failed answer or write_blocked holds writes (the storage gate's
// ErrWriteHeld); another channel or a lost invitation is
// intake::ErrIncomplete.
base::Error uploadWriteCheck(const Handler& h, const channel::UploadProjection& start,
                             const std::string& invitation);

void uploadFilePost(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                    const std::string& invitation, const std::string& boundary,
                    const channel::UploadProjection& projection);

}  // namespace torvex::publicshares::web
