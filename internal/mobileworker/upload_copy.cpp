#include "internal/mobileworker/upload_copy.hpp"

#include <algorithm>
#include <vector>

#include "internal/mobileworker/errors.hpp"

namespace torvex::mobileworker {

base::Result<std::int64_t> copyUploadBytes(const base::ByteSink& destination,
                                           const base::ByteSource& source, std::int64_t limit) {
  if (limit < 0) return base::Fail(errUploadLimit);
  std::vector<char> buffer(64 * 1024);
  std::int64_t copied = 0;
  while (copied < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, buffer.size()));
    base::Result<std::size_t> got = source(buffer.data(), want);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return copied;
    if (base::Error err = destination(std::string_view(buffer.data(), *got)))
      return base::Fail(err);
    copied += static_cast<std::int64_t>(*got);
  }
  char extra = 0;
  base::Result<std::size_t> got = source(&extra, 1);
  if (!got) return base::Fail(got.error());
  if (*got != 0) return base::Fail(errUploadLimit);
  return copied;
}

}  // namespace torvex::mobileworker
