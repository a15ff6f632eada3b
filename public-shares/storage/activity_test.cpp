/*
 * Checks the shutdown drain with a stop running on a second thread while two requests are held
 * open, and then with no request left.
 */
#include "public-shares/storage/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace torvex::publicshares::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ActivityTest, StopWaitsForTheLastLeaveAndRefusesNewRequests) {
  Activity activity;
  ASSERT_TRUE(activity.Enter());
  ASSERT_TRUE(activity.Enter());
  std::future<void> stopped = std::async(std::launch::async, [&] { activity.StopAndWait(); });

  // Once the stop has begun, no request enters.
  const auto give_up = std::chrono::steady_clock::now() + seconds(5);
  bool refused = false;
  // Polls until the other thread has set the stop flag. An Enter that still succeeds is balanced
  // at once, and the two requests held above keep the count from reaching zero meanwhile.
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    if (activity.Enter()) {
      activity.Leave();
      std::this_thread::sleep_for(milliseconds(1));
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "StopAndWait did not begin within 5s";

  activity.Leave();
  // One of the two requests is still in, so the stop must still be waiting.
  EXPECT_EQ(stopped.wait_for(milliseconds(100)), std::future_status::timeout);
  activity.Leave();
  ASSERT_EQ(stopped.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_FALSE(activity.Enter());
}

TEST(ActivityTest, StopWithNothingRunningReturnsAtOnce) {
  Activity activity;
  ASSERT_TRUE(activity.Enter());
  activity.Leave();
  activity.StopAndWait();
  EXPECT_FALSE(activity.Enter());
}

}  // namespace
}  // namespace torvex::publicshares::storage
