/*
 * Creates the shared semaphore with all its places free.
 */
#include "public-shares/web/password_check_slot.hpp"

namespace torvex::publicshares::web {

std::counting_semaphore<kPasswordChecks> passwordCheckSlot(kPasswordChecks);

}  // namespace torvex::publicshares::web
