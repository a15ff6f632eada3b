/*
 * Answers a bundle request by checking the form and the visit, taking the bundle slot, choosing
 * the objects and pinning them all before it sends headers and archive. The order matters because
 * a status cannot change once the body has begun. If preparation fails for a reason other than
 * unavailable storage, the visit is refreshed, then selection and preparation run once more. Guard
 * objects hold the slot and the pins, so an early return gives them back.
 */
#include "public-shares/web/bundle.hpp"

#include <semaphore>

#include "base/content_disposition.hpp"
#include "public-shares/listing/date.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/web/archive_names.hpp"
#include "public-shares/web/bundle_form.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/share_urls.hpp"
#include "public-shares/web/step_form.hpp"
#include "public-shares/web/visit_flow.hpp"

namespace torvex::publicshares::web {

// The extern declaration in the header gives this constant external linkage; without it, const
// would keep the object local to this file.
const base::Error errBundleTooLarge = base::Error::New("public share bundle exceeds size limit");

namespace {

// The one bundle place, held until the request ends.
class bundleSlot {
 public:
  // try_acquire does not wait, so a request that finds the slot taken learns it at once through
  // held(). A missing semaphore counts as taken too. Only a raw pointer is kept: the shared_ptr
  // passed in must outlive this object.
  explicit bundleSlot(const std::shared_ptr<std::binary_semaphore>& slots)
      : slots_(slots && slots->try_acquire() ? slots.get() : nullptr) {}
  // A copy would release the same slot a second time.
  bundleSlot(const bundleSlot&) = delete;
  bundleSlot& operator=(const bundleSlot&) = delete;
  ~bundleSlot() {
    if (slots_) slots_->release();
  }
  [[nodiscard]] bool held() const { return slots_ != nullptr; }

 private:
  std::binary_semaphore* slots_;
};

// Pins of a bundle, dropped on every way out of the route.
struct leavesGuard {
  std::vector<bundleLeaf> leaves;
  ~leavesGuard() { closeBundle(leaves); }
};

// Also true for no objects at all, since an empty share passes the selection for "all". The cast
// relies on bundle() having turned away a limit of zero or less; a negative one would become huge.
bool tooMany(const Handler& h, const bundleSelection& s) {
  return s.Objects.empty() || s.Objects.size() > static_cast<std::size_t>(h.MaxBundleFiles);
}

}  // namespace

// Each object goes through Check, then Pin, and on a miss through fillCache and a second Pin.
// Until the end `taken` owns the pins, so an error return drops those made so far.
base::Result<std::vector<bundleLeaf>> prepareBundle(const Handler& h, const base::Context& ctx,
                                                    const std::vector<channel::PublicObject>& objects,
                                                    const visits::visit& claims) {
  leavesGuard taken;
  usedArchiveNames used;
  std::int64_t total = 0;
  for (const channel::PublicObject& object : objects) {
    const authority::ObjectRequest request{claims.ChannelID, object.PublicID, claims.Revision,
                                           claims.ZizuzProof};
    base::Result<authority::ObjectPermit> permit = h.Backend->Check(ctx, request);
    if (!permit) return base::Fail(permit.error());
    base::Result<cache::Pinned> pinned = h.Cache->Pin(permit->CacheKey, h.now());
    if (!pinned) {
      // The error is passed on as it is, so that bundle() can still recognise ErrUnavailable in
      // it.
      if (base::Error err = h.fillCache(ctx, request, permit->CacheKey)) return base::Fail(err);
      pinned = h.Cache->Pin(permit->CacheKey, h.now());
      if (!pinned) {
        return base::Fail(base::Wrapf(storage::ErrUnavailable, "{1}: cache: {0}",
                                      pinned.error().text()));
      }
    }
    // Compares with the room left, which cannot overflow as a sum could. With a limit of 12 and 8
    // bytes taken, a leaf of 4 fits and one of 5 does not. The lease is not in `taken` yet and has
    // to be closed by hand.
    if (pinned->size < 0 || pinned->size > h.MaxBundleSize - total) {
      (void)pinned->lease->Close();
      return base::Fail(errBundleTooLarge);
    }
    total += pinned->size;
    // `used` spans the whole loop: after docs/Raport.pdf, the name docs/raport.PDF becomes
    // docs/raport (2).PDF.
    taken.leaves.push_back(
        {std::move(pinned->lease), uniqueArchiveName(safeArchivePath(object.DisplayName), used),
         pinned->size});
  }
  // The move leaves the guard's list empty, so its destructor closes nothing and the pins pass to
  // the caller.
  return std::move(taken.leaves);
}

void closeBundle(std::vector<bundleLeaf>& leaves) {
  for (bundleLeaf& leaf : leaves) {
    if (leaf.lease) (void)leaf.lease->Close();
  }
}

void Handler::bundle(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
                     const std::string& slug) const {
  // A missing cache, or a limit of zero or less, turns bundles off.
  if (!Cache || MaxBundleFiles <= 0 || MaxBundleSize <= 0) {
    return renderNotFound(w, notFoundTemplate);
  }
  base::Result<bundleForm> form = readBundleForm(r);
  if (!form) return renderNotFound(w, notFoundTemplate);
  currentVisitState visit = currentVisit(*this, r, alias, slug);
  if (!visit.Established) return renderNotFound(w, notFoundTemplate);
  // Taken only after form and visit have passed, so a bad request never occupies the place.
  const bundleSlot slot(BundleSlots);
  if (!slot.held()) return renderNotFound(w, notFoundTemplate);

  bundleSelection selection = selectBundleObjects(*form, visit.Projection);
  // The notice can be joined with "&" because the visit URL already has a query.
  if (!selection.OK) {
    return seeOther(w, visitURL(shareAddress(alias, slug), visit.Token,
                                invitationOf(queryValues(r))) +
                           "&notice=select");
  }
  if (tooMany(*this, selection)) return renderNotFound(w, notFoundTemplate);

  // Declared after `slot` and so destroyed before it: the pins are gone by the time another bundle
  // can start.
  leavesGuard guard;
  base::Result<std::vector<bundleLeaf>> leaves =
      prepareBundle(*this, r.ctx, selection.Objects, visit.Claims);
  if (!leaves && leaves.error().is(storage::ErrUnavailable)) {
    return downloadFailure(w, leaves.error());
  }
  // The visit may belong to an old revision. The chosen objects are copies from the old
  // projection, so they are selected again and counted again before the second and last attempt.
  if (!leaves) {
    visit = refreshVisit(*this, r.ctx, alias, slug, visit.Claims);
    if (!visit.Established) return renderNotFound(w, notFoundTemplate);
    selection = selectBundleObjects(*form, visit.Projection);
    if (!selection.OK || tooMany(*this, selection)) return renderNotFound(w, notFoundTemplate);
    leaves = prepareBundle(*this, r.ctx, selection.Objects, visit.Claims);
    if (!leaves) return downloadFailure(w, leaves.error());
  }
  guard.leaves = std::move(*leaves);

  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition",
                 base::ContentDisposition("attachment", selection.BaseName + ".zip"));
  w.header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(200);
  writeBundleArchive(w, guard.leaves, listing::bundleModTime(visit.Projection));
}

}  // namespace torvex::publicshares::web
