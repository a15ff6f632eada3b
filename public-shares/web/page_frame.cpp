/*
 * Begins a page in two steps that must run in this order: startPage sends the headers and status,
 * then openDocument writes the HTML up to the open body.
 */
#include "public-shares/web/page_frame.hpp"

#include "public-shares/web/page_policy.hpp"

namespace torvex::publicshares::web {

void startPage(base::HTTPResponse& w, std::string policy, int status) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  // Headers can no longer change once the status is written, so the policy goes in first.
  setPagePolicy(w, std::move(policy));
  w.WriteHeader(status);
}

void openDocument(html::Writer& out, std::string_view title, const html::TrustedStylesheet& css,
                  Robots robots) {
  out.markup("<!DOCTYPE html><html lang=\"pl\"><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  if (robots == Robots::NoIndex) out.markup("<meta name=\"robots\" content=\"noindex,nofollow\">");
  out.markup("<title>").text(title).markup("</title>").style(css).markup("</head><body>");
}

}  // namespace torvex::publicshares::web
