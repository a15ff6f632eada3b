#include <algorithm>
#include <vector>

#include "base/zip_writer.hpp"
#include "public-shares/web/bundle.hpp"

namespace torvex::publicshares::web {
namespace {

// Large reads keep the copy near the speed of reading the files.
constexpr std::size_t kCopyChunk = 1 << 20;

// The leaf as one entry of exactly `size` bytes: a file that cannot be
// opened, ends early or cannot be read fails, and nothing past `size` is
// sent.
base::Error addLeaf(base::ZipWriter& zip, const bundleLeaf& leaf, base::Time modified,
                    std::vector<char>& buffer) {
  base::Result<std::unique_ptr<cache::Reader>> reader = leaf.lease->Open();
  if (!reader) return reader.error();
  base::Error err = zip.Begin(leaf.name, modified, leaf.size);
  std::int64_t left = leaf.size;
  while (left > 0 && !err) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    base::Result<std::size_t> got = (*reader)->Read(buffer.data(), want);
    if (!got) {
      err = got.error();
    } else if (*got == 0) {
      err = base::Errorf("cache file of {} ended {} bytes early", leaf.name, left);
    } else {
      err = zip.Write(std::string_view(buffer.data(), *got));
      left -= static_cast<std::int64_t>(*got);
    }
  }
  const base::Error closed = (*reader)->Close();
  return err ? err : closed;
}

}  // namespace

void writeBundleArchive(base::HTTPResponse& w, const std::vector<bundleLeaf>& leaves,
                        base::Time modified) {
  base::ZipWriter zip([&w](std::string_view bytes) { return w.Write(bytes); });
  std::vector<char> buffer(kCopyChunk);
  for (const bundleLeaf& leaf : leaves) {
    if (addLeaf(zip, leaf, modified, buffer)) {
      zip.Abandon();
      return w.Abort();
    }
  }
  if (zip.Close()) w.Abort();
}

}  // namespace torvex::publicshares::web
