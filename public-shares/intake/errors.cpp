#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {

const base::Error ErrIncomplete = base::Error::New("upload intake store is incomplete");
const base::Error ErrBudgetState = base::Error::New("upload intake usage cannot be established");

}  // namespace torvex::publicshares::intake
