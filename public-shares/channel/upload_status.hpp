// The bounded read of the receipts behind an upload's status. Internal,
// apart from the fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::publicshares::channel {

inline constexpr std::size_t kUploadReceiptLimit = 16384;

extern const base::Error ErrInvalidUploadReceipt;    // "invalid upload receipt"
extern const base::Error ErrOversizedUploadReceipt;  // "oversized upload receipt"

// The bytes of `name` inside `directory`, opened through a handle confined
// to it and never through a link: a regular file of at most `limit` bytes,
// else `not_regular` (a link or another kind of file, or too large when
// examined) or `oversized` (grown while read). A missing directory or file
// wraps base::ErrNotExist.
base::Result<std::string> readConfinedRegular(const std::string& directory, std::string_view name,
                                              std::size_t limit, const base::Error& not_regular,
                                              const base::Error& oversized);

// readConfinedRegular with the receipts' bound of 16384 bytes and errors.
base::Result<std::string> readUploadReceiptBytes(const std::string& directory,
                                                 std::string_view name);

// A receipt or outcome decoded leniently (unknown members ignored).
template <class T>
base::Result<T> decodeUploadReceipt(std::string_view text) {
  T value;
  if (base::Error err = base::json::Decode(text, value, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return value;
}

template <class T>
base::Result<T> readUploadReceipt(const std::string& directory, std::string_view name) {
  base::Result<std::string> text = readUploadReceiptBytes(directory, name);
  if (!text) return base::Fail(text.error());
  return decodeUploadReceipt<T>(*text);
}

}  // namespace torvex::publicshares::channel
