/*
 * Decodes posted fields and address queries into one map of value lists, which firstValue then
 * reads. The posted path fails on malformed input, while queryValues turns it into an empty map.
 */
#include "public-shares/web/step_form.hpp"

#include "base/media_type.hpp"
#include "base/url.hpp"

namespace torvex::publicshares::web {

std::string firstValue(const FormValues& values, std::string_view name) {
  const auto it = values.find(std::string(name));
  // To the caller a missing name looks the same as one whose first value is empty.
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

base::Result<FormValues> parseStepForm(std::string_view content_type, std::string_view body,
                                       std::string_view raw_query) {
  // Only the error is used; the query's fields are not merged into the form. Running first, it
  // fails a bad query even when no body was posted.
  if (base::Result<FormValues> query = base::ParseQuery(raw_query); !query) {
    return tl::unexpected(query.error());
  }
  if (content_type.empty()) return FormValues{};
  base::Result<base::MediaType> media = base::ParseMediaType(content_type);
  if (!media) return tl::unexpected(media.error());
  if (media->type != "application/x-www-form-urlencoded") return FormValues{};
  return base::ParseQuery(body);
}

base::Result<FormValues> readStepForm(const base::HTTPRequest& r) {
  base::Result<std::string> body = base::ReadBody(r, kMaxStepForm);
  if (!body) return tl::unexpected(body.error());
  return parseStepForm(r.header.Get("Content-Type"), *body, r.raw_query);
}

FormValues queryValues(const base::HTTPRequest& r) {
  base::Result<FormValues> query = base::ParseQuery(r.raw_query);
  return query ? std::move(*query) : FormValues{};
}

std::string invitationOf(const FormValues& query) {
  std::string invitation = firstValue(query, "invite");
  return invitation.empty() ? firstValue(query, "token") : invitation;
}

}  // namespace torvex::publicshares::web
