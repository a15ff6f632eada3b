// The value checks both declarations share. Internal to the package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::publicshares::manifest {

inline constexpr std::size_t kMaxRecipients = 256;

// "<label>: not a UUID" unless `value` is canonical UUID text.
base::Error validUUID(std::string_view label, std::string_view value);

// The slug as declared must be accepted by the normaliser ("slug: %w") and
// already be its normal form.
base::Error validSlug(std::string_view slug);

// One recipient address, trimmed: "recipients[<index>]: ...".
base::Error validRecipient(std::size_t index, std::string_view value);

// At most kMaxRecipients (else `too_many`), each a valid address, no two with
// the same trimmed lower-case form (else `duplicate`).
base::Error validRecipients(const std::vector<std::string>& recipients, std::string_view too_many,
                            std::string_view duplicate);

}  // namespace torvex::publicshares::manifest
