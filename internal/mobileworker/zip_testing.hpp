// A small ZIP writer for tests: stored entries whose names, declared sizes
// and CRC-32 values each case may set as it likes, so that malformed packs
// are as easy to make as good ones.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvex::mobileworker::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> crc;   // default: the data's
  std::optional<std::uint32_t> size;  // declared uncompressed size; default: the data's
};

inline void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

inline std::string MakeZip(const std::vector<ZipEntry>& entries,
                           const std::string& comment = "torvex.tree/v1") {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const auto csize = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t usize = e.size.value_or(csize);
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);  // flags
    Put16(out, 0);  // stored
    Put16(out, 0);  // time
    Put16(out, 0x21);  // date: 1980-01-01
    Put32(out, crc);
    Put32(out, csize);
    Put32(out, usize);
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.data;

    Put32(central, 0x02014b50);
    Put16(central, 0x0314);  // made by Unix, 2.0
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, csize);
    Put32(central, usize);
    Put16(central, static_cast<std::uint32_t>(e.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, e.name.ends_with("/") ? 0x41ed0010 : 0x81a40000);
    Put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace torvex::mobileworker::testing
