// The bounded copy through which every uploaded byte passes.
#pragma once

#include <cstdint>

#include "base/bufio.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::mobileworker {

// Copies at most `limit` bytes from `source` into `destination`, then reads
// one byte more: a byte there fails with errUploadLimit, the end of the
// input is success. A shorter input is no error here; the caller compares
// the count. A negative limit fails with errUploadLimit.
base::Result<std::int64_t> copyUploadBytes(const base::ByteSink& destination,
                                           const base::ByteSource& source, std::int64_t limit);

// "upload stalled: no byte arrived"
extern const base::Error errUploadStalled;

// How long an upload may send nothing before it ends: a device that stops
// sending must not keep the write gate's shared lock for good.
inline constexpr base::Duration kUploadStallLimit = std::chrono::minutes(3);

// read(2) on `fd`, failing with errUploadStalled when no byte arrives for
// `idle`. The descriptor's blocking mode is left as it is.
base::ByteSource idleBoundedSource(int fd, base::Duration idle);

}  // namespace torvex::mobileworker
