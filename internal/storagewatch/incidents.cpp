/*
 * Turns one round of measured volumes into changes of an alert snapshot. Apply takes a volume's
 * previous level from the active incident under its device key, asks the policy for the new one
 * and records a change where the two differ. A second pass then resolves active capacity incidents
 * whose device was not in the round. Both passes work on one private copy of the snapshot, so the
 * caller gets the whole result or an error, not a partly changed snapshot.
 */
#include "internal/storagewatch/incidents.hpp"

#include <fmt/format.h>

#include <set>

namespace torvex::storagewatch {

namespace {

std::string JoinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

const alertchannel::Incident* FindKey(const alertchannel::Snapshot& snapshot,
                                      std::string_view key) {
  for (const alertchannel::Incident& incident : snapshot.incidents) {
    if (incident.key == key) return &incident;
  }
  return nullptr;
}

}  // namespace

std::string CapacityIncidentKey(std::uint64_t device) {
  return fmt::format("{}{:x}", kCapacityKeyPrefix, device);
}

base::Result<alertchannel::Snapshot::Changed> Apply(const alertchannel::Snapshot& snapshot,
                                                    std::string_view realm_id,
                                                    const std::vector<Volume>& volumes,
                                                    const Policy& policy, base::Time now,
                                                    const base::RandomSource& random) {
  if (base::Error err = policy.Validate()) return base::Fail(err);
  // With no volumes the second pass would find nothing measured and resolve the active capacity
  // incidents as out of scope, so an empty round is an error.
  if (volumes.empty()) return base::Fail(base::Error::New("empty capacity observation"));
  alertchannel::Snapshot::Changed out{snapshot, false};
  // Each change starts from the snapshot the one before it left, and `changed` stays true once a
  // step has set it.
  auto change = [&](const std::string& key, std::string_view severity, std::string_view status,
                    const std::string& text) -> base::Error {
    base::Result<alertchannel::Snapshot::Changed> next =
        out.snapshot.Change(realm_id, key, severity, status, text, now, random);
    if (!next) return next.error();
    out.changed = out.changed || next->changed;
    out.snapshot = std::move(next->snapshot);
    return {};
  };

  std::set<std::string> measured;
  for (const Volume& volume : volumes) {
    const std::string key = CapacityIncidentKey(volume.Device);
    measured.insert(key);
    // The pointer leads into out.snapshot, which `change` replaces, so the severity is copied into
    // `previous` before the first change.
    const alertchannel::Incident* incident = FindKey(out.snapshot, key);
    const bool active = incident != nullptr && incident->status == alertchannel::kStatusActive;
    // A resolved incident counts as no previous level: a volume that runs low again is judged as
    // if for the first time.
    const std::string previous = active ? incident->severity : "";
    const std::string level = policy.level(volume.Sample, previous);
    if (level == previous) continue;
    const std::string labels = JoinLabels(volume.Labels);
    base::Error err;
    if (level == kLevelError) {
      err = change(key, kLevelError, alertchannel::kStatusActive,
                   "Server storage (" + labels + "): critically low capacity; writes may fail.");
    } else if (level == kLevelWarning) {
      err = change(key, kLevelWarning, alertchannel::kStatusActive,
                   "Server storage (" + labels + "): low capacity.");
    } else {
      // The closing record keeps the severity the incident had, since recovery has none of its
      // own.
      err = change(key, previous, alertchannel::kStatusResolved,
                   "Server storage (" + labels + "): capacity recovered.");
    }
    if (err) return base::Fail(err);
  }

  // Copied first: every change replaces the list being walked.
  const std::vector<alertchannel::Incident> standing = out.snapshot.incidents;
  for (const alertchannel::Incident& incident : standing) {
    // rfind from position 0 can match only at the start, so this is a prefix test that passes over
    // incidents of other sources.
    if (incident.key.rfind(kCapacityKeyPrefix, 0) != 0 ||
        incident.status != alertchannel::kStatusActive || measured.count(incident.key) != 0) {
      continue;
    }
    if (base::Error err = change(incident.key, incident.severity, alertchannel::kStatusResolved,
                                 "Server storage: monitoring scope changed; this filesystem is no "
                                 "longer observed.")) {
      return base::Fail(err);
    }
  }
  return out;
}

}  // namespace torvex::storagewatch
