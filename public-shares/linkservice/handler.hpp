// The pages' request handler made from the runtime.
#pragma once

#include "public-shares/linkservice/config.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::linkservice {

// The pages' handler over the backchannel client of `runtime`'s dial
// function, with its guard, key, limits and demo switch.
web::Handler Handler(const Runtime& runtime);

}  // namespace torvex::publicshares::linkservice
