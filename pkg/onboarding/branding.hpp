// The branding mails carry when the operator configures none.
#pragma once

#include <string_view>

#include "pkg/realmbranding/branding.hpp"

namespace torvex::onboarding {

// The leading colour "#FF6A00" with the built-in PNG logo, normalised once
// on first use. A built-in logo that fails to normalise is a broken build:
// the program stops with "onboarding: embedded default logo failed to
// normalize: <reason>".
const realmbranding::Branding& defaultBranding();

// The built-in logo's PNG bytes (96 x 96, with alpha).
std::string_view DefaultLogoPNG();

}  // namespace torvex::onboarding
