// The realms' GUI blobs: one file per realm, read and replaced under the
// realm's own lock file so that the worker, the mobile program and a realm's
// removal, in whatever processes, never see half an exchange.
//
//   <Root>/<realm_id>.json  the State (realm_id, version, data), mode 0600
//   <Root>/<realm_id>.lock  the realm's lock file, never removed
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/guiblob/blob.hpp"

namespace torvex::repoworker {

// Largest stored state file accepted when reading.
inline constexpr std::size_t kMaxGUIBlobFileBytes = 197632;

extern const base::Error ErrGUIBlobRootNotAbsolute;  // "GUI blob root must be absolute"
extern const base::Error ErrGUIBlobTooLarge;         // "GUI blob envelope too large"
extern const base::Error ErrGUIBlobIdentity;         // "GUI blob identity mismatch"

struct GUIBlobStore {
  std::string Root;  // absolute

  // Without `write`, reads the realm's state (a realm without a file has the
  // empty state). With it, replaces the data under a new random version when
  // `write->expected` is byte for byte the stored version and the data
  // differs; a stale `expected` changes nothing and answers the stored state
  // with `conflict` set. A replacement whose stored state (new version and
  // data) would break the State rules is refused with that rule's error and
  // stores nothing. The wait for the lock is not bounded by `ctx`; an ended
  // context is noticed once the lock is held.
  [[nodiscard]] base::Result<guiblob::State> Exchange(
      const base::Context& ctx, std::string_view realm_id,
      const std::optional<guiblob::Write>& write) const;

  // Removes the realm's state, under its lock; none is no error.
  [[nodiscard]] base::Error DeleteRealm(std::string_view realm_id) const;
};

}  // namespace torvex::repoworker
