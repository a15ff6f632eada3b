// Feeds arbitrary bytes, as the spooled pack of a tree upload, to the
// unpacker. Whatever it accepts must be files below its own directory with
// clean relative paths that are not hidden, at most 5000 of them, each one
// hashed as it lies on disk; on failure it leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_dir.hpp"
#include "internal/mobileworker/tree_pack.hpp"

namespace mw = torvex::mobileworker;
using torvex::fuzz::check;

namespace {

const std::string& Scratch() { return torvex::fuzz::scratchDir("tree-pack-fuzz-"); }

bool Empty(const std::string& dir) {
  torvex::base::Result<std::vector<torvex::base::DirEntry>> e = torvex::base::ReadDir(dir);
  return e && e->size() == 1;  // the pack itself
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string pack = Scratch() + "/pack";
  {
    torvex::base::Result<torvex::base::Fd> fd =
        torvex::base::OpenFile(pack, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd.has_value(), "cannot write the pack");
    check(!torvex::base::WriteAll(fd->get(), std::string_view(reinterpret_cast<const char*>(data),
                                                              size)),
          "cannot write the pack");
  }
  (void)mw::rawZipNames(pack);
  {
    torvex::base::Result<mw::UnpackedTree> tree = mw::unpackTreePack(pack);
    if (tree) {
      check(!tree->files.empty() && tree->files.size() <= mw::kMaxTreeFiles, "file count");
      std::set<std::string> seen;
      for (const mw::TreeFile& f : tree->files) {
        torvex::base::Result<std::string> again = mw::sanitizeZipPath(f.RelPath);
        check(again && *again == f.RelPath, "path not clean");
        check(!mw::skipZipName(f.RelPath), "hidden file extracted");
        check(seen.insert(f.RelPath).second, "duplicate path");
        check(f.SpoolPath == tree->dir.path() + "/" + f.RelPath, "file outside its directory");
        torvex::base::Result<torvex::base::Fd> in = torvex::base::OpenFile(f.SpoolPath, O_RDONLY);
        check(in.has_value(), "extracted file missing");
        torvex::base::Result<std::string> bytes = torvex::base::ReadAll(in->get(), 1 << 26);
        check(bytes && torvex::base::Sha256Hex(*bytes) == f.Sha, "digest differs from the file");
      }
    }
  }
  check(Empty(Scratch()), "unpack directory left behind");
  return 0;
}
