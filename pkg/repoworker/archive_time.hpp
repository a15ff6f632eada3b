// Timestamps of the archive records. Unlike base::Time they keep the zone
// offset they were read with: the policy digest re-serialises the decoded
// values, and the canonical audit comparison tells two offsets apart even
// for the same instant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

struct ArchiveTime {
  base::Time instant;           // in UTC
  std::int32_t offset_seconds = 0;  // east of UTC; 0 is written as "Z"

  [[nodiscard]] bool is_set() const { return !instant.is_zero(); }
  friend bool operator==(const ArchiveTime&, const ArchiveTime&) = default;
};

// RFC 3339 text with its offset kept.
base::Result<ArchiveTime> ParseArchiveTime(std::string_view text);
// The instant in its own offset, the fraction up to its last non-zero digit.
std::string FormatArchiveTime(const ArchiveTime& t);

}  // namespace torvex::repoworker

namespace torvex::base::json {

template <>
struct Codec<repoworker::ArchiveTime> {
  static std::string_view type_name() { return "time"; }
  static Error read(Reader& in, repoworker::ArchiveTime& out) {
    std::string text;
    if (Error err = in.read_string(text, type_name())) return err;
    Result<repoworker::ArchiveTime> t = repoworker::ParseArchiveTime(text);
    if (!t) return in.value_error(t.error());
    out = *t;
    return {};
  }
  static void write(Writer& w, const repoworker::ArchiveTime& v) {
    w.string(repoworker::FormatArchiveTime(v));
  }
  static bool is_empty(const repoworker::ArchiveTime&) { return false; }
};

}  // namespace torvex::base::json
