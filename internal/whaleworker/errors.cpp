/*
 * Defines each sentinel in one place, so comparison by identity works in whatever file includes
 * the header, and builds the two typed errors whose numbers ErrorBodyFor reads back.
 */
#include "internal/whaleworker/errors.hpp"

namespace torvex::whaleworker {

const base::Error ErrAccessDenied = base::Error::New("Vadir access denied");
const base::Error ErrOffsetConflict = base::Error::New("Vadir durable offset conflict");
const base::Error ErrDigestMismatch = base::Error::New("Vadir digest mismatch");
const base::Error ErrGenerationConflict = base::Error::New("Vadir generation identity conflict");

base::Error NewBusyError(std::int64_t position) {
  return base::Error::Typed(BusyError{position}, "Vadir path is busy");
}

// Mind the order of the two numbers: (5, 9, cause) means 5 bytes available and 9 required.
base::Error NewInsufficientSpaceError(std::int64_t available, std::int64_t required,
                                      const base::Error& cause) {
  return base::Error::Typed(InsufficientSpaceError{available, required},
                            "Vadir storage reservation does not fit", cause);
}

}  // namespace torvex::whaleworker
