/*
 * Builds the default branding from a fixed colour and the embedded PNG logo, and hands out the
 * same object on later calls.
 */
#include "pkg/onboarding/branding.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/sysexits.hpp"

namespace torvex::onboarding {

const realmbranding::Branding& defaultBranding() {
  // C++ initialises a function-local static once even when threads race on the first call.
  static const realmbranding::Branding branding = [] {
    base::Result<realmbranding::Branding> b = realmbranding::FromBytes(
        realmbranding::kDefaultLeadingColor, realmbranding::kMediaTypePNG, DefaultLogoPNG());
    if (!b) {
      std::fprintf(stderr, "onboarding: embedded default logo failed to normalize: %s\n",
                   b.error().text().c_str());
      std::exit(base::kExitSoftware);
    }
    return *std::move(b);
  }();
  return branding;
}

}  // namespace torvex::onboarding
