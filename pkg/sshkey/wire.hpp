// The SSH wire encoding (RFC 4251) of the few types the key formats use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::sshkey {

void AppendUint32(std::string& out, std::uint32_t value);
// A string: its 32-bit big-endian length, then its bytes.
void AppendString(std::string& out, std::string_view bytes);

// Reads wire values from the front of a byte string; a read past the end
// gives nullopt and leaves the reader where it was.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<std::uint32_t> uint32();
  std::optional<std::string_view> string();
  std::optional<std::string_view> bytes(std::size_t count);

  [[nodiscard]] std::string_view remaining() const { return data_; }
  [[nodiscard]] bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

}  // namespace torvex::sshkey
