// An upload channel's address: the form (behind a mailed code when the
// channel asks for one), the code step, the file POST and the status of an
// upload made through it.
#pragma once

#include <string>

#include "base/http.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

// An address the authority knows no share at. Every refusal is the
// not-found page.
void uploadEntry(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                 const std::string& alias, const std::string& slug);

void uploadGet(const Handler& h, base::HTTPResponse& w, const std::string& invitation,
               const std::string& grant, const channel::UploadProjection& projection);

void uploadOTPPost(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                   const std::string& invitation, const channel::UploadProjection& projection);

// The authority's verdict on `upload_id` as one JSON line; it answers only
// for uploads made with `invitation`.
void uploadStatus(const Handler& h, base::HTTPResponse& w, const base::HTTPRequest& r,
                  const std::string& invitation, const std::string& upload_id,
                  const channel::UploadProjection& projection);

}  // namespace torvex::publicshares::web
