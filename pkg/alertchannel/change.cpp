/*
 * Computes the alert snapshot that follows from one reported change, without altering the snapshot
 * it is called on. Change copies the current state, or starts a new epoch if there is none, then
 * adds, updates or replaces the incident with the given key. The result is validated and measured
 * before it is returned with a flag saying whether anything changed. Storing it is left to the
 * caller.
 */
#include <algorithm>

#include "base/uuid.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace torvex::alertchannel {

base::Result<Incident> newIncident(std::string_view key, std::string_view severity,
                                   std::string_view status, std::string_view text, base::Time now,
                                   const base::RandomSource& random) {
  base::Result<base::Uuid> id = base::NewRandomUuid(random);
  if (!id) return base::Fail(id.error());
  Incident incident;
  incident.id = id->to_string();
  incident.key = key;
  // Version 1 and two equal times are the lowest values that Snapshot::Validate accepts.
  incident.version = 1;
  incident.severity = severity;
  incident.status = status;
  incident.text = text;
  incident.first_seen = now;
  incident.changed_at = now;
  return incident;
}

base::Result<Snapshot::Changed> Snapshot::Change(std::string_view realm, std::string_view key,
                                                 std::string_view severity, std::string_view status,
                                                 std::string_view text, base::Time now,
                                                 const base::RandomSource& random) const {
  if (!ValidKey(key) || !ValidText(text)) {
    return base::Fail(base::Error::New("invalid alert key or text"));
  }
  // All edits go to this copy, so a failure at any later step leaves the current snapshot intact.
  Snapshot next = *this;
  if (next.empty()) {
    base::Result<base::Uuid> epoch = base::NewRandomUuid(random);
    if (!epoch) return base::Fail(epoch.error());
    // The first change also passes the increment near the end, so a new epoch is first returned
    // with generation 2.
    next = Snapshot{std::string(kSchema), std::string(realm), epoch->to_string(), 1, {}};
  }
  // Checking before the edit refuses a snapshot that belongs to another realm or is already
  // damaged.
  if (base::Error err = next.Validate(realm)) return base::Fail(err);

  std::vector<Incident>& list = next.incidents;
  auto old = std::find_if(list.begin(), list.end(),
                          [&](const Incident& incident) { return incident.key == key; });
  if (old == list.end()) {
    if (status == kStatusResolved) {
      return base::Fail(base::Error::New("cannot resolve unknown incident"));
    }
    if (list.size() >= MaxRecords) {
      // The resolved incident changed longest ago makes room; the first of
      // equals goes.
      auto evict = list.end();
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->status != kStatusResolved) continue;
        if (evict == list.end() || it->changed_at < evict->changed_at) evict = it;
      }
      // Active incidents are not evicted, so a full list without a resolved one refuses the new
      // key.
      if (evict == list.end()) {
        return base::Fail(base::Error::New("alert channel full of active incidents"));
      }
      list.erase(evict);
    }
    base::Result<Incident> fresh = newIncident(key, severity, status, text, now, random);
    if (!fresh) return base::Fail(fresh.error());
    list.push_back(std::move(*fresh));
  } else {
    // An exact repeat returns the same generation with the flag false. It comes before the clock
    // test, so it succeeds even with an earlier time.
    if (old->text == text && old->status == status && old->severity == severity) {
      return Changed{*this, false};
    }
    if (now < old->changed_at) return base::Fail(base::Error::New("alert clock moved backwards"));
    // An active incident keeps its ID through edits and through resolving: version 3 becomes 4. A
    // resolved one can still have its text or severity edited while it stays resolved.
    if (old->status == kStatusActive || status == kStatusResolved) {
      old->version += 1;
      old->text = text;
      old->status = status;
      old->severity = severity;
      old->changed_at = now;
    } else {
      // A problem that came back is a new incident in the old one's place.
      base::Result<Incident> fresh = newIncident(key, severity, status, text, now, random);
      if (!fresh) return base::Fail(fresh.error());
      *old = std::move(*fresh);
    }
  }
  next.generation += 1;
  // Severity and status were not checked on entry, so an unknown value is caught here.
  if (base::Error err = next.Validate(realm)) return base::Fail(err);
  base::Result<std::string> encoded = base::json::EncodeCompact(next);
  if (!encoded) return base::Fail(encoded.error());
  // Decode refuses input above the same limit, so a larger snapshot could not be read back.
  if (encoded->size() > MaxBytes) {
    return base::Fail(base::Errorf("alert snapshot exceeds {} bytes", MaxBytes));
  }
  return Changed{std::move(next), true};
}

}  // namespace torvex::alertchannel
