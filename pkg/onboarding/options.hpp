// How an onboarding store handle is opened: its time, randomness, reverse
// port choice and the limits the configuration sets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/time.hpp"

namespace torvex::onboarding {

// The current time.
using ClockFunc = std::function<base::Time()>;

// Picks a reverse port in [first, last] that `taken` does not claim.
using PortAllocatorFunc = std::function<base::Result<std::uint16_t>(
    std::uint16_t first, std::uint16_t last, const std::function<bool(std::uint16_t)>& taken)>;

struct Options {
  ClockFunc Clock;                  // empty: the system clock
  base::RandomSource Random;        // empty: the system's cryptographic source
  PortAllocatorFunc PortAllocator;  // empty: the first free port of the range
  std::string OTPPepper;            // key of the one-time-code HMAC; empty unless needed
  base::Duration OperationTTL{};    // life time of an onboarding operation
  std::int64_t OTPAttempts = 0;     // wrong one-time codes allowed per operation
  std::uint16_t ReversePortFirst = 0;
  std::uint16_t ReversePortLast = 0;
  base::Duration MobilePairingTTL{};  // not positive: the default of 5 minutes
};

}  // namespace torvex::onboarding
