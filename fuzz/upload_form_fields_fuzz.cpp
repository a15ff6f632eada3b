// The fields of an upload's file POST read over a multipart body with the
// boundary "B". The first byte sets how many bytes each read of the body
// gives (1 to 256), the rest is the body. The file parts' data is drained
// in reads of 7 bytes. What the reader accepts must keep its bounds: one
// file, a relative path of at most 4096 bytes that came before it, grant
// and invitation values trimmed and at most 8192 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/multipart.hpp"
#include "base/strings.hpp"
#include "public-shares/web/upload_file_post.hpp"

namespace {

namespace web = torvex::publicshares::web;
namespace base = torvex::base;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "upload_form_fields_fuzz: %s\n", what);
    std::abort();
  }
}

bool Trimmed(std::string_view v) { return base::TrimSpace(v).size() == v.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::ByteSource source = [&body, chunk](char* out, std::size_t n) -> base::Result<std::size_t> {
    const std::size_t k = std::min({n, chunk, body.size()});
    body.copy(out, k);
    body.remove_prefix(k);
    return k;
  };
  base::MultipartReader reader(source, "B");
  web::uploadFields fields;
  int files = 0;
  const web::uploadVerdict verdict = web::readUploadParts(
      reader, fields,
      [&](const web::uploadFields& known, const base::MultipartPart& part,
          const base::ByteSource& part_data) {
        ++files;
        Check(part.Name == "file", "a file part not named file");
        Check(known.RelativePath.size() <= web::kMaxRelativePath, "relative path over its bound");
        char buf[7];
        while (true) {
          base::Result<std::size_t> n = part_data(buf, sizeof buf);
          if (!n) return web::uploadVerdict::NotFound;
          if (*n == 0) break;
          Check(*n <= sizeof buf, "read past the buffer");
        }
        return web::uploadVerdict::Accepted;
      });
  Check(fields.Grant.size() <= web::kMaxTokenField && Trimmed(fields.Grant), "grant unbounded");
  Check(fields.Invitation.size() <= web::kMaxTokenField && Trimmed(fields.Invitation),
        "invitation unbounded");
  Check(fields.RelativePath.size() <= web::kMaxRelativePath, "relative path unbounded");
  if (verdict == web::uploadVerdict::Accepted) Check(files >= 1, "accepted without a file");
  Check(files <= 1, "a second file was received");
  Check(verdict != web::uploadVerdict::Unavailable, "unavailable without a store");
  return 0;
}
