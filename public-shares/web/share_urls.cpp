/*
 * Builds the links and redirects of the share pages: shareAddress makes the escaped path,
 * latestURL adds the invitation to it, redirectFile adds the object and its token, and seeOther
 * sends the result. visitURL instead extends a base its caller supplies.
 */
#include "public-shares/web/share_urls.hpp"

#include <map>
#include <vector>

#include "base/url.hpp"

namespace torvex::publicshares::web {

std::string visitURL(std::string_view base, std::string_view token,
                     std::string_view invitation) {
  std::map<std::string, std::vector<std::string>> query;
  if (!invitation.empty()) query["invite"] = {std::string(invitation)};
  query["v"] = {std::string(token)};
  // A "?" is added unconditionally, so the base must not carry a query of its own.
  return std::string(base) + "?" + base::EncodeQuery(query);
}

std::string shareAddress(std::string_view alias, std::string_view slug) {
  return "/" + base::PathEscape(alias) + "/" + base::PathEscape(slug);
}

std::string latestURL(std::string_view alias, std::string_view slug,
                      std::string_view invitation) {
  std::string url = shareAddress(alias, slug);
  if (!invitation.empty()) url += "?invite=" + base::QueryEscape(invitation);
  return url;
}

void seeOther(base::HTTPResponse& w, const std::string& location) {
  w.header().Set("Location", location);
  // With 303 the browser follows with a GET, so a posted form is not sent again.
  w.WriteHeader(303);
}

void redirectFile(base::HTTPResponse& w, const base::HTTPRequest& /*r*/, std::string_view alias,
                  std::string_view slug, std::string_view public_id, std::string_view token) {
  seeOther(w, shareAddress(alias, slug) + "/file/" + base::PathEscape(public_id) +
                  "?v=" + base::QueryEscape(token));
}

}  // namespace torvex::publicshares::web
