// The replay as first written, copying the whole tree at every revision and
// scanning whole trees for every deletion and copy: slow, but plain enough
// to check the sharing replay against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/pathownership/history.hpp"
#include "pkg/pathownership/snapshot.hpp"

namespace torvex::pathownership {

[[nodiscard]] base::Result<Snapshot> ReferenceReplay(const base::Context& ctx,
                                                     std::string_view scope, std::int64_t head,
                                                     const std::vector<Revision>& revisions,
                                                     std::size_t budget);

}  // namespace torvex::pathownership
