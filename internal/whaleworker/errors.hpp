// The error values of the large-file transfer services. Sentinels compare by
// identity through any wrapping; the two typed errors are found with as<T>().
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace torvex::whaleworker {

extern const base::Error ErrAccessDenied;        // "Vadir access denied"
extern const base::Error ErrOffsetConflict;      // "Vadir durable offset conflict"
extern const base::Error ErrDigestMismatch;      // "Vadir digest mismatch"
extern const base::Error ErrGenerationConflict;  // "Vadir generation identity conflict"

// The generation waits behind the path's holder; 1 for the first waiter.
struct BusyError {
  std::int64_t Position = 0;
};
// "Vadir path is busy"
base::Error NewBusyError(std::int64_t position);

// The reservation ledger refused; wraps the ledger's own error.
struct InsufficientSpaceError {
  std::int64_t AvailableBytes = 0;
  std::int64_t RequiredBytes = 0;
};
// "Vadir storage reservation does not fit", wrapping `cause`.
base::Error NewInsufficientSpaceError(std::int64_t available, std::int64_t required,
                                      const base::Error& cause);

}  // namespace torvex::whaleworker
