/*
 * Reads files only after their kind and permission bits have been checked. The path is examined
 * with lstat first, which gives a clear refusal for links and other kinds; the reader then opens
 * it and repeats the check on the descriptor, so a file swapped in between is judged too. Errors
 * convert to true, and an empty one means success.
 */
#include "pkg/serverconfig/secret.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/files.hpp"

namespace torvex::serverconfig {

const base::Error ErrSecretContent =
    base::Error::New("secret file is empty, oversized or contains NUL");

namespace {

base::Error Lstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  return {};
}

}  // namespace

base::Error CheckPrivate(const std::string& path, const struct stat& st) {
  // The message names 0600, but the mask tests only group and other bits, so 0400 passes while
  // 0640 leaves 040 and fails.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Errorf("secret file {} must be regular and mode 0600", path);
  }
  return {};
}

base::Error CheckRegularNotWritable(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Errorf("config file {} must not be writable by group or others", path);
  }
  return {};
}

base::Error requirePrivate(const std::string& path) {
  struct stat st {};
  if (base::Error err = Lstat(path, st)) return err;
  return CheckPrivate(path, st);
}

base::Error requireRegularNotWritable(const std::string& path) {
  struct stat st {};
  if (base::Error err = Lstat(path, st)) return err;
  return CheckRegularNotWritable(path, st);
}

base::Result<std::string> ReadCheckedFile(const std::string& path, std::size_t limit,
                                          StatCheck check) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the check below can refuse it.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  if (base::Error err = check(path, st)) return base::Fail(err);
  return base::ReadAll(fd->get(), limit);
}

base::Result<std::string> readPrivateSecret(const std::string& path) {
  if (base::Error err = requirePrivate(path)) return base::Fail(err);
  // Up to two line-end bytes are dropped before the size is judged.
  base::Result<std::string> content = ReadCheckedFile(path, kMaxSecretBytes + 3, CheckPrivate);
  // The limit is 4096 + 2 + 1 = 4099 bytes. A longer file is cut there and still has at least 4097
  // after both drops, so it is refused and never accepted truncated.
  if (!content) return content;
  std::string& secret = *content;
  // The line feed goes first, so "\r\n" vanishes whole while "\n\r" loses only its "\r".
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty() || secret.size() > kMaxSecretBytes || secret.find('\0') != std::string::npos) {
    return base::Fail(ErrSecretContent);
  }
  return content;
}

}  // namespace torvex::serverconfig
