// The error kinds of the upload intake quarantine that its callers test for.
#pragma once

#include "base/error.hpp"

namespace torvex::publicshares::intake {

extern const base::Error ErrIncomplete;   // "upload intake store is incomplete"
extern const base::Error ErrBudgetState;  // "upload intake usage cannot be established"

}  // namespace torvex::publicshares::intake
