// Mailbox addresses in the one form the store keys and compares them by.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::onboarding {

// "email must be a plain mailbox address"
extern const base::Error ErrEmailInvalid;

// The address trimmed, with its domain lower-cased, when it is a plain
// mailbox: one "@", a dot-atom local part of 1 to 64 bytes and a domain of
// 1 to 253 bytes of LDH labels. Otherwise ErrEmailInvalid.
base::Result<std::string> canonicalEmail(std::string_view address);

}  // namespace torvex::onboarding
