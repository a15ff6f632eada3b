// ZIP bundles of a share: every selected object pinned in the leaf cache
// before the first byte goes out, then streamed from the cache files as
// one stored archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/time.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/visits/visit.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

extern const base::Error errBundleTooLarge;  // "public share bundle exceeds size limit"

struct bundleLeaf {
  std::unique_ptr<cache::Lease> lease;
  std::string name;  // the entry's path inside the archive
  std::int64_t size = 0;
};

// Pins every object, filling the cache where it misses, in selection
// order; entry names made safe and unique. On an error no pin is left.
base::Result<std::vector<bundleLeaf>> prepareBundle(const Handler& h, const base::Context& ctx,
                                                    const std::vector<channel::PublicObject>& objects,
                                                    const visits::visit& claims);

// Drops every pin of the list; safe to call again.
void closeBundle(std::vector<bundleLeaf>& leaves);

// Streams the archive of `leaves` to `w`, each entry stamped `modified`.
// When a leaf cannot be read whole the archive is left without its
// central directory and the response is aborted: a client never takes a
// short archive for a complete one.
void writeBundleArchive(base::HTTPResponse& w, const std::vector<bundleLeaf>& leaves,
                        base::Time modified);

}  // namespace torvex::publicshares::web
