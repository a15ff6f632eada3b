/*
 * Turns an urlencoded request body into form fields, reading no more than the limit allows.
 */
#include "base/form.hpp"

#include "base/media_type.hpp"
#include "base/url.hpp"

namespace torvex::base {

const Error ErrNotForm = Error::New("http: request body is not an urlencoded form");

Result<FormValues> ParseForm(const HTTPRequest& request, std::size_t limit) {
  Result<MediaType> type = ParseMediaType(request.header.Get("Content-Type"));
  // The type is checked first, so a body of another type is never read.
  if (!type || type->type != "application/x-www-form-urlencoded") return Fail(ErrNotForm);
  Result<std::string> body = ReadBody(request, limit);
  if (!body) return Fail(body.error());
  return ParseQuery(*body);
}

}  // namespace torvex::base
