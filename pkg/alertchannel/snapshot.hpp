// A realm's alert channel: the snapshot of the problems the server wants
// the realm's desktop clients to see, one incident per stable key. Clients
// tell a recreated snapshot by its epoch, a newer state by its generation,
// a changed incident by its version and a problem that came back by a new
// incident id under the same key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/time.hpp"

namespace torvex::alertchannel {

inline constexpr std::string_view kSchema = "torvex.alert-channel/v1";
inline constexpr std::size_t MaxRecords = 128;
inline constexpr std::size_t MaxBytes = 262144;
inline constexpr std::size_t kMaxTextBytes = 4096;

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityError = "error";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusResolved = "resolved";

struct Incident {
  std::string id;
  std::string key;
  std::int64_t version = 0;
  std::string severity;
  std::string status;
  std::string text;
  base::Time first_seen;
  base::Time changed_at;

  static auto json_members() {
    using base::json::Member;
    using I = Incident;
    return std::tuple{Member("id", &I::id),
                      Member("key", &I::key),
                      Member("version", &I::version),
                      Member("severity", &I::severity),
                      Member("status", &I::status),
                      Member("text", &I::text),
                      Member("first_seen", &I::first_seen),
                      Member("changed_at", &I::changed_at)};
  }
  friend bool operator==(const Incident&, const Incident&) = default;
};

// An empty snapshot (empty schema) stands for a realm without one; it is
// written with every member empty and the incidents as null.
struct Snapshot {
  std::string schema;
  std::string realm_id;
  std::string epoch;
  std::int64_t generation = 0;
  std::vector<Incident> incidents;

  [[nodiscard]] bool empty() const { return schema.empty(); }

  // The first failing rule: "invalid alert snapshot", a UUID parser error,
  // "invalid alert incident", "invalid alert status", "invalid alert
  // severity".
  [[nodiscard]] base::Error Validate(std::string_view realm_id) const;

  // The snapshot after one change of the incident `key`; the receiver is
  // left alone. `changed` is false when the incident already reads so.
  struct Changed;
  [[nodiscard]] base::Result<Changed> Change(
      std::string_view realm_id, std::string_view key, std::string_view severity,
      std::string_view status, std::string_view text, base::Time now,
      const base::RandomSource& random = base::RandomBytes) const;

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using S = Snapshot;
    return std::tuple{Member("schema", &S::schema), Member("realm_id", &S::realm_id),
                      Member("epoch", &S::epoch), Member("generation", &S::generation),
                      Member("incidents", &S::incidents, kNullEmpty)};
  }
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Snapshot::Changed {
  Snapshot snapshot;
  bool changed = false;
};

// A stored snapshot of at most MaxBytes, one JSON object of exactly this
// shape, valid for `realm_id`.
base::Result<Snapshot> Decode(std::string_view bytes, std::string_view realm_id);

// A fresh active or resolved incident: random id, version 1, both times
// `now` in UTC.
base::Result<Incident> newIncident(std::string_view key, std::string_view severity,
                                   std::string_view status, std::string_view text, base::Time now,
                                   const base::RandomSource& random = base::RandomBytes);

// A letter or digit, then up to 127 letters, digits, '.', '_', ':' or '-'.
bool ValidKey(std::string_view key);
// 1 to 4096 bytes of UTF-8 without control characters: one line.
bool ValidText(std::string_view text);

}  // namespace torvex::alertchannel
