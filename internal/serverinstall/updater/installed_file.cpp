/*
 * Turns manifest mode text into permission bits and back, and computes the SHA-256 of files. One
 * read loop, copyHashing, serves both copying and plain hashing: fileSHA256 opens a path and
 * reaches that loop through hashDescriptor, with no output descriptor. Failures come back as
 * results, while a missing file is an ordinary digest whose `exists` is false.
 */
#include "internal/serverinstall/updater/installed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::serverinstall::updater {

base::Result<mode_t> parseMode(std::string_view text, std::string_view kind) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return kind == "binary" ? mode_t{0755} : mode_t{0644};
  mode_t mode = 0;
  // The limit is tested before each digit is added, so the value cannot overflow: the largest ever
  // stored is 07777 * 8 + 7 = 32767. "10000" passes 07777 only with its last digit, which is why
  // the limit is tested once more after the loop.
  for (char c : t) {
    if (c < '0' || c > '7' || mode > kModeBits) {
      return base::Fail(base::Errorf("bad mode {}", base::quote(t)));
    }
    mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(c - '0'));
  }
  if (mode > kModeBits) return base::Fail(base::Errorf("bad mode {}", base::quote(t)));
  return mode;
}

std::string formatMode(mode_t mode) { return fmt::format("{:04o}", mode & kModeBits); }

// Reading starts at the current offset of `from`. On an error, the chunks already copied stay in
// `to`.
base::Result<std::string> copyHashing(int from, int to, const std::string& label) {
  base::Sha256Hasher hasher;
  std::string buf(1 << 17, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("read " + label, errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    hasher.update(chunk);
    if (to >= 0) {
      if (base::Error err = base::WriteAll(to, chunk)) return base::Fail(err);
    }
  }
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

base::Result<FileDigest> fileSHA256(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) {
    if (base::ErrnoOf(fd.error()) == ENOENT) return FileDigest{};
    return base::Fail(fd.error());
  }
  base::Result<std::string> digest = hashDescriptor(fd->get(), path);
  if (!digest) return base::Fail(digest.error());
  return FileDigest{*digest, true};
}

}  // namespace torvex::serverinstall::updater
