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

// A DNS name as mail domains and Message-ID domains need it: 1 to 253
// bytes of dot-separated labels of 1 to 63 ASCII letters, digits and
// hyphens, none beginning or ending with a hyphen, none empty. A single
// label passes.
bool validDNSName(std::string_view name);

}  // namespace torvex::onboarding
