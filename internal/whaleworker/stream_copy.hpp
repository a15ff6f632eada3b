// Moving window payloads between the client's descriptors and files without
// holding a window in memory. A copy that moves no byte for `idle` ends
// short, so that a stalled client cannot hold its locks for ever.
#pragma once

#include <cstdint>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "pkg/vadir/v1/frame.hpp"

namespace torvex::whaleworker {

// Nothing moved for this long ends a window copy.
inline constexpr base::Duration kIdleLimit = std::chrono::minutes(3);

// "no Vadir window byte moved within the idle limit"
extern const base::Error ErrIdle;

// Copies exactly `count` bytes from `in` (its buffer first, then its
// descriptor) to the end position of `out_fd`. Answers the bytes copied and,
// when fewer than `count`, why.
std::pair<std::int64_t, base::Error> CopyIn(vadir::v1::BufferedReader& in, int out_fd,
                                            std::int64_t count, base::Duration idle);

// Copies `count` bytes of `file_fd` from `offset` to `out_fd`.
std::pair<std::int64_t, base::Error> CopyOut(int file_fd, std::int64_t offset, std::int64_t count,
                                             int out_fd, base::Duration idle);

}  // namespace torvex::whaleworker
