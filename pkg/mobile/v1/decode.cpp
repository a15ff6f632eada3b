/*
 * Gives the trailing-data error of decodeStrict its single shared definition.
 */
#include "pkg/mobile/v1/decode.hpp"

namespace torvex::mobile::v1 {

const base::Error ErrTrailingData = base::Error::New("unexpected trailing data");

}  // namespace torvex::mobile::v1
