/*
 * Decides which state changes a transfer may make, as pure functions over state names.
 * CanTransition settles the rules common to both directions first, then allows single forward
 * steps along the chain of the given direction.
 */
#include "pkg/vadir/v1/state.hpp"

#include "pkg/vadir/v1/messages.hpp"

namespace torvex::vadir::v1 {

bool Terminal(std::string_view s) {
  return s == state::kPublished || s == state::kLocal || s == state::kRejected ||
         s == state::kCancelled;
}

bool CanTransition(std::string_view dir, std::string_view from, std::string_view to) {
  // Comes before the terminal test so that repeating a state is allowed even when it is final.
  if (from == to) return true;
  if (Terminal(from)) return false;
  // Must follow the terminal test, or a published generation could still be cancelled.
  if (to == state::kRejected || to == state::kCancelled) return true;
  if (dir == direction::kPut) {
    return (from == state::kReceiving && to == state::kValidating) ||
           (from == state::kValidating && to == state::kCommitting) ||
           (from == state::kCommitting && to == state::kPublished);
  }
  if (dir == direction::kGet) {
    return (from == state::kAwaitingConfirmation && to == state::kMaterializing) ||
           (from == state::kMaterializing && to == state::kVerifying) ||
           (from == state::kVerifying && to == state::kLocal);
  }
  return false;
}

}  // namespace torvex::vadir::v1
