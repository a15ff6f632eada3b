#include "internal/storagewatch/gate_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/files.hpp"

namespace torvex::storagewatch {

base::Result<OpenedGateFile> OpenExamined(const std::string& path, const struct stat& examined) {
  // Non-blocking, so that a FIFO swapped in after the examination cannot
  // hang the open; the identity check then refuses it.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  OpenedGateFile out;
  out.same_file = opened.st_dev == examined.st_dev && opened.st_ino == examined.st_ino;
  if (!out.same_file) return out;
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxGateFileBytes + 1);
  if (!text) return base::Fail(text.error());
  out.text = std::move(*text);
  return out;
}

}  // namespace torvex::storagewatch
