/*
 * Holds the two errors decodeJSON returns and a source that hands out an in-memory view piece by
 * piece.
 */
#include "public-shares/backchannel/decode_json.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace torvex::publicshares::backchannel {

const base::Error ErrPayloadTooLarge = base::Error::New("JSON payload is too large");
const base::Error ErrTrailingJSON = base::Error::New("request contains trailing JSON");

base::ByteSource StringSource(std::string_view bytes) {
  // Shared, so copies of the returned function advance one position; the viewed bytes are not
  // copied and must outlive it.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at](char* buffer, std::size_t size) -> base::Result<std::size_t> {
    const std::size_t n = std::min(size, bytes.size() - *at);
    std::memcpy(buffer, bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

}  // namespace torvex::publicshares::backchannel
