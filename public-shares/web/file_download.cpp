// The download of one shared object: from the leaf cache with byte
// ranges, or straight from the authority's answer without a cache.
#include <vector>

#include "base/content_disposition.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/web/share_object.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

void attachmentHeaders(base::HTTPResponse& w, const std::string& name) {
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", base::ContentDisposition("attachment", name));
}

// The fetched body as it comes, whole: no ranges and no caching headers.
void streamLeaf(base::HTTPResponse& w, const base::HTTPRequest& r, authority::FetchedLeaf& leaf) {
  attachmentHeaders(w, leaf.DisplayName);
  w.header().Set("Content-Length", std::to_string(leaf.Size));
  w.WriteHeader(200);
  if (r.method == "HEAD") return;
  std::vector<char> buffer(kCopyBuffer);
  std::int64_t sent = 0;
  while (sent < leaf.Size) {
    base::Result<std::size_t> got = leaf.Body->Read(buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(*got), leaf.Size - sent));
    if (w.Write(std::string_view(buffer.data(), n))) break;
    sent += static_cast<std::int64_t>(n);
  }
  // A body that broke off must not pass for a whole one.
  if (sent != leaf.Size) w.Abort();
}

}  // namespace

void Handler::serveAttachment(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& name,
                              const base::SeekableContent& content) const {
  attachmentHeaders(w, name);
  w.header().Set("Cache-Control", "private, no-store");
  // A failure after the status has aborted the answer; nothing to add.
  (void)base::ServeContent(w, r, content);
}

void Handler::file(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
                   const std::string& slug, const std::string& public_id) const {
  const std::optional<permittedObject> object = permitObject(*this, w, r, alias, slug, public_id);
  if (!object) return;
  const std::string& name = object->permit.DisplayName;

  if (!Cache) {
    base::Result<authority::FetchedLeaf> leaf = Backend->Fetch(r.ctx, object->request);
    if (!leaf) return downloadFailure(w, leaf.error());
    streamLeaf(w, r, *leaf);
    (void)leaf->Body->Close();
    return;
  }

  const std::string& key = object->permit.CacheKey;
  base::Result<cache::Opened> opened = Cache->Open(key, now());
  if (!opened) {
    if (base::Error err = fillCache(r.ctx, object->request, key)) return downloadFailure(w, err);
    opened = Cache->Open(key, now());
    if (!opened) return downloadFailure(w, storage::ErrUnavailable);
  }
  cache::Reader& reader = *opened->reader;
  serveAttachment(w, r, name,
                  {opened->size, [&reader](char* buffer, std::size_t size, std::int64_t offset) {
                     return reader.ReadAt(buffer, size, offset);
                   }});
  (void)reader.Close();
}

}  // namespace torvex::publicshares::web
