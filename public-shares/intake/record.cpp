/*
 * Decodes a record from JSON text and returns either the filled record or the decoder's error.
 */
#include "public-shares/intake/record.hpp"

namespace torvex::publicshares::intake {

base::Result<Record> ParseRecord(std::string_view text) {
  Record record;
  if (base::Error err = base::json::Decode(text, record, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return record;
}

}  // namespace torvex::publicshares::intake
