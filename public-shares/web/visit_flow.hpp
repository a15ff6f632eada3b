// A visit between requests: checked again against the share as the
// authority projects it now, and moved to the share's latest revision.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/http.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/visits/visit.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

// Shown above the latest content when a requested file has left the share.
inline constexpr std::string_view kWithdrawnNotice =
    "Ten plik nie jest już częścią tego udostępnienia. Poniżej aktualna zawartość.";

struct currentVisitState {
  visits::visit Claims;
  channel::Projection Projection;  // at the visit's revision
  std::string Token;
  bool Established = false;
};

// Whether the share lists the object `public_id`.
bool holds(const channel::Projection& p, const std::string& public_id);

// The visit in the request's `v`, at its pinned revision; not established
// on any failure.
currentVisitState currentVisit(const Handler& h, const base::HTTPRequest& r,
                               const std::string& alias, const std::string& slug);

// The share as it stood at `revision`.
base::Result<channel::Projection> inspectAt(const Handler& h, const base::Context& ctx,
                                            const std::string& alias, const std::string& slug,
                                            std::int64_t revision);

// The same visit at the latest revision, with a new token; never longer.
// Not established for a pinned share, a changed channel or subject, or
// an authority refusal.
currentVisitState refreshVisit(const Handler& h, const base::Context& ctx, const std::string& alias,
                               const std::string& slug, const visits::visit& claims);

// A share address carrying `token`: the listing, or the step a visitor
// whose visit expired must pass again.
void openVisit(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
               const std::string& alias, const std::string& slug, const std::string& token,
               const std::string& invitation, bool selection_notice);

// An object the pinned revision lacks: its file address when the latest
// revision holds it, else the latest listing with the change notice.
void explainWithdrawnObject(const Handler& h, base::HTTPResponse& w, const base::HTTPRequest& r,
                            const std::string& alias, const std::string& slug,
                            const std::string& public_id, const visits::visit& claims);

// The listing of the visit's projection, status 200.
void renderListingNotice(const Handler& h, base::HTTPResponse& w, const currentVisitState& visit,
                         const std::string& invitation, bool selection_notice,
                         std::string_view change_notice);

}  // namespace torvex::publicshares::web
