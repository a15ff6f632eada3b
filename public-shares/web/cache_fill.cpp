// Filling the leaf cache from the authority, and the answer when a
// download cannot be had.
#include "public-shares/cache/store.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/fetch_coordinator.hpp"
#include "public-shares/web/handler.hpp"
#include "public-shares/web/plain_answers.hpp"

namespace torvex::publicshares::web {

namespace {

// One shared value, so callers can recognise the mismatch by identity with is() as well as by its
// text.
const base::Error errCacheKeyChanged = base::Error::New("public share fetch changed cache key");

}  // namespace

// Returns ok only when the cache already holds cache_key or the fetched leaf was stored under it.
base::Error Handler::fillCache(const base::Context& ctx, const authority::ObjectRequest& request,
                               const std::string& cache_key) const {
  const auto fill = [&]() -> base::Error {
    // A hit ends the fill without a fetch, so a caller who starts just after another fill has
    // finished costs one lookup.
    if (auto opened = Cache->Open(cache_key, now())) return opened->reader->Close();

    base::Result<authority::FetchedLeaf> leaf = Backend->Fetch(ctx, request);
    if (!leaf) return leaf.error();
    authority::LeafBody& body = *leaf->Body;
    base::Error err;
    // Bytes that belong to another key must not be stored under cache_key. The error is kept
    // instead of returned here, so the body is still closed below.
    if (leaf->CacheKey != cache_key) {
      err = errCacheKeyChanged;
    } else if (base::Error put = Cache->Put(
                   cache_key,
                   [&body](char* buffer, std::size_t size) { return body.Read(buffer, size); },
                   leaf->Size, leaf->MD5, now())) {
      // {0} is the cache's text and {1} the wrapped ErrUnavailable, so every failed Put keeps the
      // kind that downloadFailure answers with 503.
      err = base::Wrapf(storage::ErrUnavailable, "{1}: cache: {0}", put.text());
    }
    // The body's close only lets the staged file go; the outcome is the fill's.
    (void)body.Close();
    return err;
  };
  if (!Fetches) return fill();
  return Fetches->Do(ctx, cache_key, fill);
}

// Only ErrUnavailable asks the visitor to retry; a changed cache key ends as the same 404 as a
// refusal.
void Handler::downloadFailure(base::HTTPResponse& w, const base::Error& err) const {
  if (!err.is(storage::ErrUnavailable)) return renderNotFound(w, notFoundTemplate);
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Retry-After", "60");
  plainError(w, "Pobieranie chwilowo niedostępne. Spróbuj ponownie później.", 503);
}

}  // namespace torvex::publicshares::web
