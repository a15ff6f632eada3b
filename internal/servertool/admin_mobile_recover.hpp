// mobile recover's sandbox profile, "mobile-recovery".
#pragma once

#include <string>

#include "internal/obsandbox/sandbox.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// The mobile paths the settlement reads and writes (no GUI blobs, no
// temporary root, the repositories read only), then the storage write
// gate's two completion entries.
obsandbox::Profile mobileRecoveryProfile(const serverconfig::Config& config,
                                         const std::string& ledger, const std::string& svn,
                                         const std::string& svnlook);

}  // namespace torvex::servertool
