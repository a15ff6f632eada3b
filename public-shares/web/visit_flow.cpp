/*
 * Carries a visitor's signed visit from request to page. pin checks the token against the share as
 * it is now and loads the revision the visit is bound to; refreshVisit moves a visit to the newest
 * revision and signs it again. openVisit and explainWithdrawnObject choose the answer from those
 * results, and renderListingNotice draws the listing. A state whose Established is false means
 * there is no usable visit, and callers must test it before using the rest.
 */
#include "public-shares/web/visit_flow.hpp"

#include <algorithm>

#include "public-shares/listing/date.hpp"
#include "public-shares/listing/size.hpp"
#include "public-shares/listing/tree.hpp"
#include "public-shares/visits/session.hpp"
#include "public-shares/visits/subject.hpp"
#include "public-shares/web/access_pages.hpp"
#include "public-shares/web/assets.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/listing_page.hpp"
#include "public-shares/web/page_style.hpp"
#include "public-shares/web/share_entry.hpp"
#include "public-shares/web/share_stylesheets.hpp"
#include "public-shares/web/share_urls.hpp"
#include "public-shares/web/step_form.hpp"

namespace torvex::publicshares::web {
namespace {

// Expired and Refused both come from checking the token. Unpinned means the token was good, but
// its revision could not be loaded, belongs to another channel or does not admit the subject.
enum class Pinned { Ok, NoShare, Expired, Refused, Unpinned };

struct PinResult {
  // NoShare is the starting value, so the early return after a failed Inspect needs no assignment.
  Pinned outcome = Pinned::NoShare;
  channel::Projection current;  // set from NoShare on
  currentVisitState visit;
};

// The steps every use of a visit shares; the outcome tells where it
// stopped, since the share address answers each differently.
PinResult pin(const Handler& h, const base::Context& ctx, const std::string& alias,
              const std::string& slug, const std::string& token) {
  PinResult out;
  base::Result<channel::Projection> current = h.Backend->Inspect(alias, slug);
  if (!current) return out;
  out.current = std::move(*current);
  // Checked against the current projection first, because the revision to load is known only from
  // verified claims.
  base::Result<visits::visit> claims = visits::verifyVisit(h.VisitKey, token, out.current, h.now());
  if (!claims) {
    out.outcome = claims.error().is(visits::errVisitExpired) ? Pinned::Expired : Pinned::Refused;
    return out;
  }
  base::Result<channel::Projection> pinned = inspectAt(h, ctx, alias, slug, claims->Revision);
  // An alias and slug may lead to a different channel than the one the visit was made for, so the
  // channel id is compared too.
  if (!pinned || pinned->ChannelID != claims->ChannelID ||
      !visits::subjectStillAuthorized(claims->Subject, *pinned)) {
    out.outcome = Pinned::Unpinned;
    return out;
  }
  out.outcome = Pinned::Ok;
  // The moves come last, since the checks above still read the claims and the pinned projection.
  out.visit = {std::move(*claims), std::move(*pinned), token, true};
  return out;
}

}  // namespace

bool holds(const channel::Projection& p, const std::string& public_id) {
  return std::any_of(p.Objects.begin(), p.Objects.end(),
                     [&](const channel::PublicObject& o) { return o.PublicID == public_id; });
}

base::Result<channel::Projection> inspectAt(const Handler& h, const base::Context& ctx,
                                            const std::string& alias, const std::string& slug,
                                            std::int64_t revision) {
  return h.Backend->InspectAt(ctx, alias, slug, revision);
}

currentVisitState currentVisit(const Handler& h, const base::HTTPRequest& r,
                               const std::string& alias, const std::string& slug) {
  // Drops the outcome: whatever stopped pin, the caller gets the same state with no visit in it.
  return pin(h, r.ctx, alias, slug, firstValue(queryValues(r), "v")).visit;
}

// Copies the claims and replaces only the revision and the proof, so the subject and channel stay
// those of the original visit. On failure it returns an empty state and leaves the fallback to the
// caller.
currentVisitState refreshVisit(const Handler& h, const base::Context& ctx, const std::string& alias,
                               const std::string& slug, const visits::visit& claims) {
  base::Result<authority::Entry> entry = h.Backend->Enter(ctx, alias, slug);
  // A share with DoNotFollow set is not moved to a newer revision.
  if (!entry || entry->Projection.DoNotFollow.has_value()) return {};
  // The subject must be admitted by the newest revision as well, not just by the one the visit was
  // pinned to.
  if (entry->Projection.ChannelID != claims.ChannelID ||
      !visits::subjectStillAuthorized(claims.Subject, entry->Projection)) {
    return {};
  }
  visits::visit fresh = claims;
  fresh.Revision = entry->Revision;
  fresh.ZizuzProof = entry->ZizuzProof;
  base::Result<std::string> token = visits::signVisit(h.VisitKey, fresh);
  if (!token) return {};
  return {std::move(fresh), std::move(entry->Projection), std::move(*token), true};
}

void openVisit(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
               const std::string& alias, const std::string& slug, const std::string& token,
               const std::string& invitation, bool selection_notice) {
  PinResult pinned = pin(h, r.ctx, alias, slug, token);
  switch (pinned.outcome) {
    case Pinned::Ok:
      break;
    case Pinned::Expired:
      // An expired visit is not an error for the visitor: entry starts over with the invitation
      // from the request.
      return freshEntry(h, w, r, alias, slug, invitation);
    case Pinned::Refused:
      // The recipient page is offered only when the share has recipients and the request brought
      // an invitation; otherwise the reply is the same not-found page as for a share that does not
      // exist.
      if (!pinned.current.Recipients.empty() && !invitation.empty()) {
        return renderRecipient(w, false, false, pinned.current);
      }
      return renderNotFound(w, notFoundTemplate);
    case Pinned::NoShare:
    case Pinned::Unpinned:
      return renderNotFound(w, notFoundTemplate);
  }
  // A failed refresh is not reported. The visit pinned above is already verified, so its own
  // revision is shown instead.
  currentVisitState fresh = refreshVisit(h, r.ctx, alias, slug, pinned.visit.Claims);
  renderListingNotice(h, w, fresh.Established ? fresh : pinned.visit, invitation, selection_notice,
                      "");
}

void explainWithdrawnObject(const Handler& h, base::HTTPResponse& w, const base::HTTPRequest& r,
                            const std::string& alias, const std::string& slug,
                            const std::string& public_id, const visits::visit& claims) {
  currentVisitState fresh = refreshVisit(h, r.ctx, alias, slug, claims);
  if (!fresh.Established) return renderNotFound(w, notFoundTemplate);
  // The object can be missing from the visit's revision yet present in the newest. The redirect
  // then carries the refreshed token, as the old one would lead back to the revision without it.
  if (holds(fresh.Projection, public_id)) {
    return redirectFile(w, r, alias, slug, public_id, fresh.Token);
  }
  renderListingNotice(h, w, fresh, "", false, kWithdrawnNotice);
}

void renderListingNotice(const Handler& h, base::HTTPResponse& w, const currentVisitState& visit,
                         const std::string& invitation, bool selection_notice,
                         std::string_view change_notice) {
  const channel::Projection& p = visit.Projection;
  // Bundles need a cache and both limits above zero; a limit of 0 turns them off. The same flag
  // goes to the tree and the page, which keeps the two in agreement.
  const bool bundles = h.Cache && h.MaxBundleFiles > 0 && h.MaxBundleSize > 0;
  // Read once, so the deadline and the countdown are worked out from the same moment.
  const base::Time now = h.now();

  listingPage page;
  page.Alias = p.Alias;
  page.Slug = p.Slug;
  page.Count = static_cast<std::int64_t>(p.Objects.size());
  page.PublishedDate = listing::formatListingDate(p);
  // A share with DoNotFollow set is labelled as published, any other as showing its latest
  // version.
  page.DateLabel = p.DoNotFollow.has_value() ? "opublikowano" : "ostatnia wersja:";
  page.TotalSize = listing::formatListingTotalSize(p.Objects);
  page.BundleURL = visitURL(shareAddress(p.Alias, p.Slug) + "/bundle", visit.Token, invitation);
  page.LatestURL = latestURL(p.Alias, p.Slug, invitation);
  page.Tree = listing::buildListingTree(visit.Token, bundles, p);
  page.Bundles = bundles;
  page.SelectionNotice = selection_notice;
  page.ChangeNotice = std::string(change_notice);
  page.SessionDeadline = visits::sessionDeadline(visit.Claims, now);
  // Without a countdown there is no session bar and nothing is added to the stylesheet.
  const std::optional<std::string> countdown = visits::sessionCountdownCSS(visit.Claims, now);
  page.SessionBar = countdown.has_value();
  page.BrandSymbol = brandSymbol();
  page.BrandWordmark = brandWordmark();
  page.DownloadIcon = listingIcon("download");
  page.ArchiveIcon = listingIcon("archive");
  PageStyle style = pageStyle(listingPageCSS, p.Branding);
  // The countdown rules are appended to the share's own sheet, giving one combined stylesheet. In
  // the other case only style.CSS is moved from, so the logo fields read below are still intact.
  page.CSS =
      countdown ? html::TrustedStylesheet(style.CSS.text() + *countdown) : std::move(style.CSS);
  page.OwnerLogo = std::move(style.OwnerLogo);
  page.HasOwnerLogo = style.HasOwnerLogo;
  renderListing(w, page);
}

}  // namespace torvex::publicshares::web
