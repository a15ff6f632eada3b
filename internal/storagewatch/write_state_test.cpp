/*
 * Checks WriteState() against a table built on one observation of three devices, of which device 2
 * is blocked. Expected answers written as {} are the default one: unknown, zero time, nothing
 * remaining.
 */
#include "internal/storagewatch/write_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace torvex::storagewatch {
namespace {

using std::chrono::seconds;

const base::Time kMeasured = base::Time::FromUnix(1700000000);

Observation Observed() {
  return Observation{kMeasured, {{1, "available"}, {2, "blocked"}, {3, "available"}}};
}

TEST(WriteState, Table) {
  const Observation observed = Observed();
  Observation invalid = Observed();
  // Device 1 now appears twice, which is what makes validate() refuse this observation.
  invalid.devices.push_back({1, "available"});
  struct Case {
    const char* name;
    const Observation* observation;
    std::vector<std::uint64_t> devices;
    base::Time now;
    WriteStateAnswer want;
  };
  // The time limits are tight: at 179 s one second of the 180 is left, at exactly 180 s the answer
  // is already unknown, and so it is one second before the measurement.
  const Case cases[] = {
      {"179 s, all available", &observed, {1, 3}, kMeasured.add(seconds(179)),
       {"available", kMeasured, seconds(1)}},
      {"at once", &observed, {1}, kMeasured, {"available", kMeasured, seconds(180)}},
      {"180 s", &observed, {1, 3}, kMeasured.add(seconds(180)), {}},
      {"future observation", &observed, {1}, kMeasured.add(seconds(-1)), {}},
      {"one blocked", &observed, {1, 2}, kMeasured.add(seconds(10)),
       {"blocked", kMeasured, seconds(170)}},
      {"device missing beside a blocked one", &observed, {2, 9}, kMeasured.add(seconds(10)), {}},
      {"no devices asked", &observed, {}, kMeasured, {}},
      {"no observation", nullptr, {1}, kMeasured, {}},
      {"invalid observation", &invalid, {1}, kMeasured, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteState(c.observation, c.devices, c.now), c.want);
  }
}

}  // namespace
}  // namespace torvex::storagewatch
