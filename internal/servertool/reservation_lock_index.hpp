// The live Subversion locks of one repository as reservations: the whole
// `svnadmin lslocks` listing read strictly, and the projection refresh that
// answers stale or unknown from the stored artifact when the reading fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/reservationprojection/store.hpp"

namespace torvex::servertool {

inline constexpr std::size_t kLockIndexByteLimit = 8 * 1024 * 1024;

// Takes writes while its total stays within 8 MiB; a write that would go
// beyond fails and adds nothing.
class lockIndexOutput {
 public:
  base::Error write(std::string_view bytes);
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Keeps the first 4096 bytes written and drops the rest without failing.
class limitedStderr {
 public:
  static constexpr std::size_t kLimit = 4096;
  std::size_t write(std::string_view bytes);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

base::Result<std::vector<reservation::v1::Reservation>> parseLockIndex(std::string_view bytes);

// Runs `<svnadmin> lslocks <repository>` under a 45 s limit and parses it.
base::Result<std::vector<reservation::v1::Reservation>> queryLockIndex(
    const base::Context& ctx, const std::string& svnadmin, const std::string& repository);

using LockQuery = std::function<base::Result<std::vector<reservation::v1::Reservation>>()>;

// The v1-shaped result of the repository's current locks; never fails: a
// failed reading answers from the stored artifact (stale) or without one
// (unknown), the failure in `detail`.
reservation::v1::Result refreshReservationProjectionWith(
    const reservationprojection::Store& store, const std::string& repo_id,
    const LockQuery& query);

}  // namespace torvex::servertool
