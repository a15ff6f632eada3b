/*
 * Appends big-endian integers and length-prefixed strings to a buffer and reads them back from the
 * front of a view. The reader copies no bytes: the views it returns point into the caller's data,
 * which must outlive them.
 */
#include "pkg/sshkey/wire.hpp"

namespace torvex::sshkey {

void AppendUint32(std::string& out, std::uint32_t value) {
  // The highest byte goes first: 258 is appended as 00 00 01 02.
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void AppendString(std::string& out, std::string_view bytes) {
  AppendUint32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

std::optional<std::uint32_t> WireReader::uint32() {
  if (data_.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
  // bits.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(data_[i]);
  data_.remove_prefix(4);
  return value;
}

std::optional<std::string_view> WireReader::string() {
  // Reading on a copy keeps the length unread when the body turns out to be short.
  WireReader probe = *this;
  std::optional<std::uint32_t> size = probe.uint32();
  if (!size) return std::nullopt;
  std::optional<std::string_view> body = probe.bytes(*size);
  if (!body) return std::nullopt;
  *this = probe;
  return body;
}

std::optional<std::string_view> WireReader::bytes(std::size_t count) {
  if (data_.size() < count) return std::nullopt;
  std::string_view out = data_.substr(0, count);
  data_.remove_prefix(count);
  return out;
}

}  // namespace torvex::sshkey
