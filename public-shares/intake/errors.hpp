// The error kinds of the upload intake quarantine that its callers test for.
#pragma once

#include "base/error.hpp"

namespace torvex::publicshares::intake {

extern const base::Error ErrIncomplete;   // "upload intake store is incomplete"
extern const base::Error ErrBudgetState;  // "upload intake usage cannot be established"
extern const base::Error ErrChannelFull;     // "upload channel has reached its pending upload limit"
extern const base::Error ErrQuarantineFull;  // "upload quarantine has reached its size limit"
extern const base::Error ErrTooLarge;        // "upload payload exceeds intake limit"
extern const base::Error ErrEmpty;           // "upload payload is empty"
extern const base::Error ErrName;            // "original filename is invalid"

}  // namespace torvex::publicshares::intake
