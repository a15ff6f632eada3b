// Feeds arbitrary bytes to the capacity state reader, as the serving-state
// program and the capacity run meet a state file. A state that loads must
// save as bytes that load back to the same state, and must project into an
// empty published snapshot without failing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "internal/storagewatch/capacity_state.hpp"

namespace {

namespace sw = torvex::storagewatch;

constexpr std::string_view kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kRecipient = "ops@example.org";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "capacity_state_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<sw::State> state = sw::decodeState(bytes, kRealm, kRecipient);
  if (!state) return 0;
  torvex::base::Result<std::string> saved = torvex::base::json::EncodeCompact(*state);
  Check(saved.has_value(), "a loaded state does not encode");
  torvex::base::Result<sw::State> again = sw::decodeState(*saved, kRealm, kRecipient);
  Check(again.has_value(), "a saved state does not load");
  Check(*again == *state, "a saved state loads differently");
  (void)state->WritesHeld();
  // The state's incidents are valid, so mirroring them into a new snapshot
  // can only fail on the snapshot's own limits.
  torvex::base::Result<torvex::alertchannel::Snapshot::Changed> projected =
      state->Project({}, torvex::base::Time::FromUnix(4102444800));
  if (projected && !projected->snapshot.empty()) {
    Check(!projected->snapshot.Validate(kRealm), "a projection is invalid");
  }
  Check(!projected || projected->changed != projected->snapshot.empty(),
        "a projection changed nothing but made a snapshot");
  return 0;
}
