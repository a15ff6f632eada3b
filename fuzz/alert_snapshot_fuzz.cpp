// Feeds arbitrary bytes to the alert snapshot reader, as the publisher meets
// a snapshot in the service repository. A snapshot that decodes must encode
// and decode to the same snapshot, and a change of it must stay valid.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace {

namespace ac = torvex::alertchannel;

constexpr std::string_view kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "alert_snapshot_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<ac::Snapshot> snapshot = ac::Decode(bytes, kRealm);
  if (!snapshot) return 0;
  torvex::base::Result<std::string> text = torvex::base::json::EncodeCompact(*snapshot);
  Check(text.has_value(), "a decoded snapshot does not encode");
  torvex::base::Result<ac::Snapshot> again = ac::Decode(*text, kRealm);
  Check(again.has_value(), "an encoded snapshot does not decode");
  Check(*again == *snapshot, "an encoded snapshot decodes differently");
  const torvex::base::Time late = torvex::base::Time::FromUnix(253402300000);
  for (const ac::Incident& incident : snapshot->incidents) {
    torvex::base::Result<ac::Snapshot::Changed> changed =
        snapshot->Change(kRealm, incident.key, "error", "resolved", "resolved by fuzz", late);
    if (changed) {
      Check(!changed->snapshot.Validate(kRealm), "a change left an invalid snapshot");
      Check(changed->snapshot.generation == snapshot->generation + (changed->changed ? 1 : 0),
            "a change moved the generation wrongly");
    }
    break;
  }
  return 0;
}
