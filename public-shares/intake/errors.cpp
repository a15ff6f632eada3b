/*
 * Defines the shared instance of each intake error kind, which the receive path returns as it is
 * or wraps together with the cause, so that a caller can test for the kind with is() instead of
 * comparing text.
 */
#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {

const base::Error ErrIncomplete = base::Error::New("upload intake store is incomplete");
const base::Error ErrBudgetState = base::Error::New("upload intake usage cannot be established");
const base::Error ErrChannelFull =
    base::Error::New("upload channel has reached its pending upload limit");
const base::Error ErrQuarantineFull = base::Error::New("upload quarantine has reached its size limit");
const base::Error ErrTooLarge = base::Error::New("upload payload exceeds intake limit");
const base::Error ErrEmpty = base::Error::New("upload payload is empty");
const base::Error ErrName = base::Error::New("original filename is invalid");

}  // namespace torvex::publicshares::intake
