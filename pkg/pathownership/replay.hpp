// Replaying a repository's history into the files at its head revision.
//
// An object keeps its identity when a commit moves it (copies it and deletes
// or replaces the source it was copied from); a copy that leaves its source
// standing makes new objects.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/pathownership/history.hpp"
#include "pkg/pathownership/snapshot.hpp"

namespace torvex::pathownership {

extern const base::Error ErrInvalidScope;
extern const base::Error ErrIncompleteHistory;
extern const base::Error ErrNonContiguousHistory;
extern const base::Error ErrInvalidChange;
extern const base::Error ErrInvalidCopyAncestry;
extern const base::Error ErrUnknownNodeKind;
extern const base::Error ErrCopyRevisionUnavailable;
extern const base::Error ErrCopySourceUnavailable;
extern const base::Error ErrAmbiguousContinuation;
extern const base::Error ErrNodeBudget;

// Path entries all retained copy-source trees may hold together.
inline constexpr std::size_t kRetainedNodeBudget = 500'000;

// `revisions` must be exactly revisions 1 to `head`, in any order. `scope`
// names the repository incarnation and enters every object id.
[[nodiscard]] base::Result<Snapshot> Replay(const base::Context& ctx, std::string_view scope,
                                            std::int64_t head,
                                            const std::vector<Revision>& revisions);

// The identity of an object created at `path` (absolute) in `revision`.
[[nodiscard]] std::string ObjectID(std::string_view scope, std::int64_t revision,
                                   std::string_view path);

}  // namespace torvex::pathownership
