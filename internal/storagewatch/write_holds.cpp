/*
 * Keeps a list of write holds, one for each device on which writing is stopped, and works out the
 * next list from the last one. nextWriteHolds() adds what the previous observation marks blocked,
 * then goes through the volumes to add or release holds, and applies checkWriteHolds() before and
 * after. A held device without a volume in the list keeps its hold.
 */
#include "internal/storagewatch/write_holds.hpp"

#include <algorithm>
#include <set>

namespace torvex::storagewatch {

namespace {

const WriteHold* FindHold(const std::vector<WriteHold>& holds, std::uint64_t device) {
  for (const WriteHold& hold : holds) {
    if (hold.device == device) return &hold;
  }
  return nullptr;
}

}  // namespace

base::Error checkWriteHolds(const std::vector<WriteHold>& holds) {
  if (holds.size() > kMaxStateEntries) {
    return base::Error::New("too many capacity write holds");
  }
  std::set<std::uint64_t> devices;
  for (const WriteHold& hold : holds) {
    if (hold.since.is_zero() || !devices.insert(hold.device).second) {
      return base::Error::New("invalid capacity write hold");
    }
  }
  return {};
}

void holdBlockedDevices(std::vector<WriteHold>& holds, const Observation& observation) {
  for (const DeviceWriteState& device : observation.devices) {
    if (device.state == kDeviceBlocked && FindHold(holds, device.device) == nullptr) {
      holds.push_back({device.device, observation.measured_at});
    }
  }
}

base::Result<std::vector<WriteHold>> nextWriteHolds(const std::vector<WriteHold>& holds,
                                                    const std::optional<Observation>& previous,
                                                    const std::vector<Volume>& volumes,
                                                    const Policy& policy, base::Time now) {
  std::vector<WriteHold> next = holds;
  if (previous) holdBlockedDevices(next, *previous);
  if (base::Error err = checkWriteHolds(next)) return base::Fail(err);

  // A measurement taken at the previous one's time proves no recovery.
  const bool may_release = !previous || now > previous->measured_at;
  // Volumes can share a device. If one is at error at time 100 and adds a hold since 100, a later
  // one below error does not pass now > since, so the hold stays.
  for (const Volume& volume : volumes) {
    const WriteHold* held = FindHold(next, volume.Device);
    const std::string level = policy.level(volume.Sample, held ? kLevelError : "");
    if (level == kLevelError) {
      // push_back may move the elements held points into, so it runs just where held is null; the
      // next volume looks its hold up anew.
      if (!held) next.push_back({volume.Device, now});
    } else if (held && may_release && now > held->since) {
      next.erase(next.begin() + (held - next.data()));
    }
  }
  std::sort(next.begin(), next.end(),
            [](const WriteHold& a, const WriteHold& b) { return a.device < b.device; });
  if (base::Error err = checkWriteHolds(next)) return base::Fail(err);
  return next;
}

}  // namespace torvex::storagewatch
