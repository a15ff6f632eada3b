// A share address without a usable visit: the authority's entry answer
// decides the step, and a passed step mints the visit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

// How long a visit lasts after the open or password step.
inline constexpr base::Duration kVisitLifetime = std::chrono::hours(1);

void freshEntry(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                const std::string& alias, const std::string& slug, const std::string& invitation);

// A share with recipients: the one-time code of `invitation`.
void recipientEntry(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                    const std::string& invitation, const authority::Entry& entry);

// An open or password share. At most kPasswordChecks checks run at once in
// the process and the abuse guard counts every wrong password.
struct passwordStep {
  const Handler& handler;
  // The access decision, gate::Authorize unless a test counts the checks.
  std::function<base::Error(const channel::Projection&, std::string_view password)> authorize;

  explicit passwordStep(const Handler& h);
  void serve(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
             const std::string& slug, const authority::Entry& entry) const;
};

}  // namespace torvex::publicshares::web
