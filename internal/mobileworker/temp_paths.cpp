/*
 * Creates temporary files and directories whose lifetime follows an owning object: Make returns
 * the owner or the first error, and the destructor deletes what its path names. An empty path
 * marks an owner that was moved from or told to keep its file, and its destructor then deletes
 * nothing.
 */
#include "internal/mobileworker/temp_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace torvex::mobileworker {

std::string tempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

base::Result<TempDir> TempDir::Make(std::string_view prefix, const std::string& parent) {
  base::Result<std::string> dir = base::MakeTempDir(prefix, parent.empty() ? tempRoot() : parent);
  if (!dir) return base::Fail(dir.error());
  return TempDir(*dir);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

base::Result<TempFile> TempFile::Make(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix) {
  base::Result<std::string> random = base::RandomBytes(8);
  if (!random) return base::Fail(random.error());
  // Eight random bytes give 16 hex digits between prefix and suffix.
  std::string path =
      dir + "/" + std::string(prefix) + base::HexEncode(*random) + std::string(suffix);
  base::Result<base::Fd> fd =
      base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return base::Fail(fd.error());
  return TempFile(std::move(path), std::move(*fd));
}

TempFile::~TempFile() {
  if (path_.empty()) return;
  (void)fd_.close();
  ::unlink(path_.c_str());
}

}  // namespace torvex::mobileworker
