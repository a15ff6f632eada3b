// The capacity state file <state_dir>/capacity.json: the last observation
// with each file system's write state, the write holds, the identity of the
// settings it belongs to, the capacity incidents and the alert mails not
// yet sent. Only the capacity run writes it, under capacity.lock; readers
// take no lock and see the old file or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/measure.hpp"
#include "internal/storagewatch/policy.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kStateSchema = "torvex.capacity-state/v1";
inline constexpr std::string_view kStateFile = "capacity.json";
inline constexpr std::size_t kMaxStateBytes = 1048576;
inline constexpr std::size_t kMaxStateEntries = 128;  // devices, holds, mails
inline constexpr base::Duration ObservationTTL = std::chrono::seconds(180);

inline constexpr std::string_view kDeviceAvailable = "available";
inline constexpr std::string_view kDeviceBlocked = "blocked";

struct DeviceWriteState {
  std::uint64_t device = 0;
  std::string state;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("device", &DeviceWriteState::device),
                      Member("state", &DeviceWriteState::state)};
  }
  friend bool operator==(const DeviceWriteState&, const DeviceWriteState&) = default;
};

struct Observation {
  base::Time measured_at;
  std::vector<DeviceWriteState> devices;  // ascending device order

  // "invalid capacity observation" or "invalid capacity observation device".
  [[nodiscard]] base::Error validate() const;
  // From measured_at up to, not including, measured_at + ObservationTTL.
  [[nodiscard]] bool fresh(base::Time now) const;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("measured_at", &Observation::measured_at),
                      Member("devices", &Observation::devices)};
  }
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct WriteHold {
  std::uint64_t device = 0;
  base::Time since;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("device", &WriteHold::device), Member("since", &WriteHold::since)};
  }
  friend bool operator==(const WriteHold&, const WriteHold&) = default;
};

// A capacity alert mail still to be sent.
struct Mail {
  std::string id;  // incident id, "-", severity
  std::string incident_id;
  std::string text;
  std::string severity;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("id", &Mail::id), Member("incident_id", &Mail::incident_id),
                      Member("text", &Mail::text), Member("severity", &Mail::severity)};
  }
  friend bool operator==(const Mail&, const Mail&) = default;
};

struct State {
  std::optional<Observation> observation;
  std::vector<WriteHold> write_holds;
  std::string schema;
  std::string realm;
  std::string recipient;
  alertchannel::Snapshot snapshot;
  std::vector<Mail> pending;

  // Updates the state from a fresh measurement taken at `now`; all or
  // nothing.
  base::Error Observe(const std::vector<Volume>& volumes, const Policy& policy, base::Time now,
                      const base::RandomSource& random = base::RandomBytes);
  // Writes the state to `path` unless the file already holds these bytes.
  [[nodiscard]] base::Error Save(const std::string& path) const;
  // The realm's published snapshot with the state's incidents mirrored into
  // it; ids, versions and generation stay the published snapshot's own.
  [[nodiscard]] base::Result<alertchannel::Snapshot::Changed> Project(
      const alertchannel::Snapshot& published, base::Time now,
      const base::RandomSource& random = base::RandomBytes) const;
  // A write hold exists or a device of the observation is blocked.
  [[nodiscard]] bool WritesHeld() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = State;
    return std::tuple{Member("observation", &S::observation, kOmitEmpty),
                      Member("write_holds", &S::write_holds, kOmitEmpty),
                      Member("schema", &S::schema),
                      Member("realm", &S::realm),
                      Member("recipient", &S::recipient),
                      Member("snapshot", &S::snapshot),
                      Member("pending", &S::pending, kOmitEmpty)};
  }
  friend bool operator==(const State&, const State&) = default;
};

// The state stored at `path` for the settings' realm and recipient; a fresh
// state when there is no file. Anything but a regular file is refused, and
// the file is opened without blocking.
base::Result<State> Load(const std::string& path, std::string_view realm_id,
                         std::string_view recipient);

// The checks of Load on the bytes of a state file.
base::Result<State> decodeState(std::string_view bytes, std::string_view realm_id,
                                std::string_view recipient);

// The write state of each volume at `now`: blocked while its capacity
// incident is an active error.
base::Result<Observation> newObservation(const std::vector<Volume>& volumes,
                                         const alertchannel::Snapshot& snapshot, base::Time now);

// The holds after a measurement: a device that reaches "error" is held from
// now; a held device is released once it clears the critical thresholds plus
// the hysteresis at a later time than the previous observation.
base::Result<std::vector<WriteHold>> nextWriteHolds(const std::vector<WriteHold>& holds,
                                                    const std::optional<Observation>& previous,
                                                    const std::vector<Volume>& volumes,
                                                    const Policy& policy, base::Time now);

}  // namespace torvex::storagewatch
