// Password checks running at once, for the whole process; a request that
// finds no free place is answered at once, never queued.
#pragma once

#include <semaphore>

namespace torvex::publicshares::web {

inline constexpr int kPasswordChecks = 4;

// Taken with try_acquire only.
extern std::counting_semaphore<kPasswordChecks> passwordCheckSlot;

}  // namespace torvex::publicshares::web
