// The writer marker "torvex.capacity-writer/v2": 156 bytes, a header line,
// the writer's nonce and the acknowledgement slot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kWriterMarkerHeader = "torvex.capacity-writer/v2\n";
inline constexpr std::size_t kWriterMarkerSize = 156;
// The header, the nonce and its line feed; never change once written.
inline constexpr std::size_t kWriterMarkerFixedSize = 91;
inline constexpr std::string_view kWriterMarkerPrefix = "writer-";

// A running writer's marker: header, 64 hex digits of fresh randomness, a
// line feed, 64 hyphens, a line feed.
base::Result<std::string> newWriterRecord();

// Lower-case hex SHA-256 over the marker's base name, a zero byte and the
// first 91 bytes of the marker.
std::string writerACK(std::string_view base_name, std::string_view marker);

}  // namespace torvex::storagewatch
