// The server side of a download: discovery and quote of a published
// generation, then windows served from a verified copy in the download
// cache, one directory per client-named transfer, and the release.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "internal/whaleworker/authority.hpp"
#include "internal/whaleworker/get_source.hpp"
#include "pkg/repoworker/reservation.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::whaleworker {

inline constexpr std::string_view kGetCacheSchema = "torvex.vadir-get-cache/v1";
// The verified copy inside a transfer's directory. Once a window has been served it stays there
// until release or pruning, and later windows read it without going back to the source.
inline constexpr std::string_view kPayloadReady = "payload.ready";

// What binds a transfer to its owner, stored as state.json in the transfer's directory. A window
// whose client or confirmation token differs from the stored one gets ErrGenerationConflict, and
// the cached copy is kept.
struct getRecord {
  std::string schema;
  std::string client_id;
  std::string transfer_id;
  std::string confirmation_token;
  vadir::v1::Identity identity;
  std::int64_t revision = 0;
  // RFC 3339 text, not a number; a value that does not parse, such as "soon", damages only this
  // entry.
  std::string expires_at;

  // These names are the stored format. As decoding refuses members outside the record, renaming
  // one makes records already in the cache unreadable.
  static auto json_members() {
    using base::json::Member;
    using R = getRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("client_id", &R::client_id),
                      Member("transfer_id", &R::transfer_id),
                      Member("confirmation_token", &R::confirmation_token),
                      Member("identity", &R::identity),
                      Member("revision", &R::revision),
                      Member("expires_at", &R::expires_at)};
  }
  // Compares expires_at too, so two records of one transfer with different expiries are unequal.
  friend bool operator==(const getRecord&, const getRecord&) = default;
};

// Decodes a transfer record as the cache reads it: one value, no member
// outside the record, the schema exactly.
base::Result<getRecord> DecodeGetRecord(std::string_view text);

// The bytes of a window: `size` bytes of `fd` from `offset`.
struct FileWindow {
  // A plain descriptor: the window neither owns nor closes it. -1 stands for no file.
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

using WindowWriter = std::function<base::Error(const vadir::v1::Result&, const FileWindow&)>;
using GetAnswer = std::pair<vadir::v1::Result, base::Error>;

struct GetService {
  std::string Root;  // absolute
  std::shared_ptr<const whaleworker::Authority> Authority;
  std::shared_ptr<repoworker::ReservationLedger> Reservations;
  std::shared_ptr<const GetSource> Source;
  std::function<base::Time()> Now;  // unset: the system clock

  // Needs only the repository and logical path of the identity; generation, size and hash may be
  // empty in the request, as the answer supplies them.
  GetAnswer Discover(const base::Context& ctx, std::string_view client_id,
                     const vadir::v1::Request& request) const;
  GetAnswer Quote(const base::Context& ctx, std::string_view client_id,
                  const vadir::v1::Request& request) const;
  GetAnswer ServeWindow(const base::Context& ctx, std::string_view client_id,
                        const vadir::v1::Request& request, const WindowWriter& writer) const;
  // Also succeeds for a transfer that has no directory, so a client may repeat it.
  GetAnswer Release(const base::Context& ctx, std::string_view client_id,
                    const vadir::v1::Request& request) const;

 private:
  base::Result<std::string> authorize(const base::Context& ctx, std::string_view client_id,
                                      std::string_view repo_id) const;
  base::Error pruneExpired(const base::Context& ctx) const;
  base::Result<std::optional<getRecord>> load(std::string_view transfer_id) const;
  base::Result<getRecord> loadOrCreate(std::string_view client_id,
                                       const vadir::v1::Request& request) const;
  base::Error writeGetRecord(const getRecord& record) const;
  base::Error materialize(const base::Context& ctx, const std::string& repository_path,
                          const vadir::v1::Request& request, const std::string& payload) const;
  base::Error removeTransfer(std::string_view transfer_id) const;
  [[nodiscard]] std::string dir(std::string_view transfer_id) const;
  // The lock lies beside the transfer's directory as `<transfer_id>.lock`, so removing the
  // directory does not remove the lock that guards it.
  [[nodiscard]] std::string lockPath(std::string_view transfer_id) const;
  [[nodiscard]] base::Time now() const;
};

}  // namespace torvex::whaleworker
