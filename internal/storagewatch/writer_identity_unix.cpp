/*
 * Compares link count, owner and group of two stat results, opening no file itself.
 */
#include "internal/storagewatch/writer_identity_unix.hpp"

namespace torvex::storagewatch {

bool writerIdentitySafe(const struct stat& file, const struct stat& parent) {
  return file.st_nlink == 1 && file.st_uid == parent.st_uid && file.st_gid == parent.st_gid;
}

}  // namespace torvex::storagewatch
