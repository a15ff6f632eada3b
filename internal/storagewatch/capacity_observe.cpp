/*
 * Turns volume measurements into the next capacity state and answers questions about it. Observe
 * derives incidents, then write holds, then a new observation, and replaces the stored members
 * only once these steps have succeeded. A device ends up blocked when its incident is an active
 * error or a hold still covers it. WritesHeld reads that outcome, while Project replays the
 * state's incidents onto a published snapshot.
 */
#include <set>

#include "internal/storagewatch/capacity_state.hpp"
#include "internal/storagewatch/incidents.hpp"
#include "internal/storagewatch/write_holds.hpp"

namespace torvex::storagewatch {

namespace {

const alertchannel::Incident* FindId(const alertchannel::Snapshot& snapshot, std::string_view id) {
  for (const alertchannel::Incident& incident : snapshot.incidents) {
    if (incident.id == id) return &incident;
  }
  return nullptr;
}

// The first incident with the key decides. An unknown key, a warning or an incident that is not
// active gives false, so the device is not blocked on this ground.
bool ActiveError(const alertchannel::Snapshot& snapshot, const std::string& key) {
  for (const alertchannel::Incident& incident : snapshot.incidents) {
    if (incident.key == key) {
      return incident.status == alertchannel::kStatusActive &&
             incident.severity == alertchannel::kSeverityError;
    }
  }
  return false;
}

// One mail when an incident becomes active and one more when it grows from
// warning to error; a mail whose reason has passed is withdrawn unsent.
std::vector<Mail> NextPending(const std::vector<Mail>& pending, const alertchannel::Snapshot& old,
                              const alertchannel::Snapshot& next) {
  std::vector<Mail> out;
  for (const Mail& mail : pending) {
    const alertchannel::Incident* incident = FindId(next, mail.incident_id);
    // The severity must match too: a queued warning mail is dropped once its incident is an error,
    // and a queued error mail once it falls back to warning.
    if (incident != nullptr && incident->status == alertchannel::kStatusActive &&
        incident->severity == mail.severity) {
      out.push_back(mail);
    }
  }
  for (const alertchannel::Incident& incident : next.incidents) {
    if (incident.status != alertchannel::kStatusActive) continue;
    const alertchannel::Incident* before = FindId(old, incident.id);
    const bool was_active = before != nullptr && before->status == alertchannel::kStatusActive;
    const bool grew = was_active && before->severity == alertchannel::kSeverityWarning &&
                      incident.severity == alertchannel::kSeverityError;
    // An incident that stays active without growing queues nothing. Going from error to warning
    // therefore sends no new mail, while warning to error adds one with an id ending in the error
    // severity.
    if (was_active && !grew) continue;
    // Keeps at most one queued mail for this incident, the newest.
    std::erase_if(out, [&](const Mail& mail) { return mail.incident_id == incident.id; });
    out.push_back(
        {incident.id + "-" + incident.severity, incident.id, incident.text, incident.severity});
  }
  return out;
}

}  // namespace

base::Error Observation::validate() const {
  if (measured_at.is_zero() || devices.empty() || devices.size() > kMaxStateEntries) {
    return base::Error::New("invalid capacity observation");
  }
  std::set<std::uint64_t> seen;
  for (const DeviceWriteState& device : devices) {
    // A failed insert means the device is listed twice, which could give it two contradictory
    // write states.
    if (!seen.insert(device.device).second ||
        (device.state != kDeviceAvailable && device.state != kDeviceBlocked)) {
      return base::Error::New("invalid capacity observation device");
    }
  }
  return {};
}

bool Observation::fresh(base::Time now) const {
  // The end is exclusive: with a TTL of 180 seconds, a measurement from 12:00:00 is fresh at
  // 12:02:59 but not at 12:03:00. A clock before measured_at also counts as not fresh.
  return now >= measured_at && now < measured_at.add(ObservationTTL);
}

base::Result<Observation> newObservation(const std::vector<Volume>& volumes,
                                         const alertchannel::Snapshot& snapshot, base::Time now) {
  Observation out;
  out.measured_at = now;
  for (const Volume& volume : volumes) {
    if (!volume.Sample.sound()) {
      return base::Fail(base::Error::New("invalid capacity observation counters"));
    }
    const bool blocked = ActiveError(snapshot, CapacityIncidentKey(volume.Device));
    out.devices.push_back(
        {volume.Device, std::string(blocked ? kDeviceBlocked : kDeviceAvailable)});
  }
  // Catches what the loop does not: a zero time, no volumes, more than kMaxStateEntries of them,
  // or a repeated device.
  if (base::Error err = out.validate()) return base::Fail(err);
  return out;
}

base::Error State::Observe(const std::vector<Volume>& volumes, const Policy& policy, base::Time now,
                           const base::RandomSource& random) {
  if (observation) {
    if (base::Error err = observation->validate()) return err;
    // An equal time passes; only an earlier one is refused.
    if (now < observation->measured_at) {
      return base::Error::New("capacity observation clock moved backwards");
    }
  }
  base::Result<alertchannel::Snapshot::Changed> applied =
      Apply(snapshot, realm, volumes, policy, now, random);
  if (!applied) return applied.error();
  base::Result<std::vector<WriteHold>> holds =
      nextWriteHolds(write_holds, observation, volumes, policy, now);
  if (!holds) return holds.error();
  base::Result<Observation> next = newObservation(volumes, applied->snapshot, now);
  if (!next) return next.error();
  // A hold can outlast the active error, since release also needs the hysteresis to be cleared.
  // Such a device came out of newObservation as available and is set to blocked here.
  for (DeviceWriteState& device : next->devices) {
    for (const WriteHold& hold : *holds) {
      if (hold.device == device.device) device.state = kDeviceBlocked;
    }
  }
  // Must run before the snapshot is replaced, because it finds new and grown incidents by
  // comparing the old snapshot with the new one.
  pending = NextPending(pending, snapshot, applied->snapshot);
  snapshot = std::move(applied->snapshot);
  observation = std::move(*next);
  write_holds = std::move(*holds);
  return {};
}

bool State::WritesHeld() const {
  if (!write_holds.empty()) return true;
  // Without holds or an observation nothing is known to be blocked, so writes are not held. The
  // age of an observation plays no part here.
  if (!observation) return false;
  for (const DeviceWriteState& device : observation->devices) {
    if (device.state == kDeviceBlocked) return true;
  }
  return false;
}

base::Result<alertchannel::Snapshot::Changed> State::Project(
    const alertchannel::Snapshot& published, base::Time now,
    const base::RandomSource& random) const {
  alertchannel::Snapshot::Changed out{published, false};
  for (const alertchannel::Incident& incident : snapshot.incidents) {
    // A resolved incident is passed on only if the published snapshot has its key, so one that was
    // never published is not added just to be closed.
    if (incident.status == alertchannel::kStatusResolved) {
      bool known = false;
      for (const alertchannel::Incident& there : out.snapshot.incidents) {
        known = known || there.key == incident.key;
      }
      if (!known) continue;
    }
    base::Result<alertchannel::Snapshot::Changed> next = out.snapshot.Change(
        realm, incident.key, incident.severity, incident.status, incident.text, now, random);
    if (!next) return next;
    out.changed = out.changed || next->changed;
    // Each change builds on the result of the one before, and the changed flag stays set once any
    // of them altered something.
    out.snapshot = std::move(next->snapshot);
  }
  return out;
}

}  // namespace torvex::storagewatch
