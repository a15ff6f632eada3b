// The bounded copy through which every uploaded byte passes.
#pragma once

#include <cstdint>

#include "base/bufio.hpp"
#include "base/error.hpp"

namespace torvex::mobileworker {

// Copies at most `limit` bytes from `source` into `destination`, then reads
// one byte more: a byte there fails with errUploadLimit, the end of the
// input is success. A shorter input is no error here; the caller compares
// the count. A negative limit fails with errUploadLimit.
base::Result<std::int64_t> copyUploadBytes(const base::ByteSink& destination,
                                           const base::ByteSource& source, std::int64_t limit);

}  // namespace torvex::mobileworker
