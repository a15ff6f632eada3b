#include "internal/serverinstall/updater/file_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/installer_dir.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

base::Result<std::string> tempInstallPath(const std::string& destination) {
  std::string random;
  if (tempInstallRandom) {
    random = tempInstallRandom();
  } else {
    base::Result<std::string> r = randomDecimal();
    if (!r) return base::Fail(r.error());
    random = *r;
  }
  return base::JoinPath(base::DirPath(destination),
                        fmt::format(".{}.torvex-install.{}.{}.tmp", base::BasePath(destination),
                                    ::getpid(), random));
}

std::string cleanBackupRel(std::string_view target) {
  std::string clean = base::CleanPath(target);
  std::size_t i = 0;
  while (i < clean.size() && clean[i] == '/') ++i;
  clean.erase(0, i);
  return clean.empty() ? "target" : clean;
}

base::Result<base::Fd> openRegularSource(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", path));
  return fd;
}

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
    if (base::Error err = base::WriteAll(to, chunk)) return base::Fail(err);
  }
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

namespace {

// A fresh temporary file beside `destination`, never through a link.
base::Result<std::pair<std::string, base::Fd>> CreateTemp(const std::string& destination,
                                                          mode_t mode) {
  if (base::Error err = durable::MkdirAll(base::DirPath(destination), 0755)) return base::Fail(err);
  base::Result<std::string> tmp = tempInstallPath(destination);
  if (!tmp) return base::Fail(tmp.error());
  base::Result<base::Fd> fd =
      base::OpenFile(*tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode & 0777);
  if (!fd) return base::Fail(fd.error());
  return std::pair{*tmp, std::move(*fd)};
}

struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Error installFile(const std::string& source, const std::string& destination, mode_t mode) {
  base::Result<base::Fd> in = openRegularSource(source);
  if (!in) return in.error();
  if (mode == 0) {
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return base::SystemError("stat " + source, errno);
    mode = st.st_mode & kModeBits;
  }
  base::Result<std::pair<std::string, base::Fd>> tmp = CreateTemp(destination, mode);
  if (!tmp) return tmp.error();
  TempGuard guard{tmp->first};
  base::Result<std::string> digest = copyHashing(in->get(), tmp->second.get(), source);
  if (!digest) return digest.error();
  if (::fchmod(tmp->second.get(), mode) != 0) return base::SystemError("chmod " + tmp->first, errno);
  if (base::Error err = tmp->second.close()) return err;
  if (::rename(tmp->first.c_str(), destination.c_str()) != 0) {
    return base::SystemError("rename " + destination, errno);
  }
  guard.path.clear();
  return {};
}

base::Error syncInstalledFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return base::SystemError("fsync " + path, errno);
  return fd->close();
}

base::Error verifyInstalledMode(const std::string& path, mode_t want) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  if ((st.st_mode & kModeBits) != (want & kModeBits)) {
    return base::Errorf("verify mode on {}: got {} want {}", path, formatMode(st.st_mode),
                        formatMode(want));
  }
  return {};
}

base::Error Runner::installFile(const std::string& source, const std::string& destination,
                                mode_t mode, const platform::Ownership& owner,
                                std::string_view expected_sha256) const {
  base::Result<base::Fd> in = openRegularSource(source);
  if (!in) return in.error();
  if (mode == 0) {
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return base::SystemError("stat " + source, errno);
    mode = st.st_mode & kModeBits;
  }
  base::Result<std::pair<std::string, base::Fd>> tmp = CreateTemp(destination, mode);
  if (!tmp) return tmp.error();
  TempGuard guard{tmp->first};
  const std::string& tmp_path = tmp->first;
  const int fd = tmp->second.get();
  base::Result<std::string> digest = copyHashing(in->get(), fd, source);
  if (!digest) return digest.error();
  // The bytes written are the ones installed: a copy swapped after it was
  // verified is caught here.
  if (!expected_sha256.empty() && *digest != base::ToLowerASCII(expected_sha256)) {
    return base::Errorf("install {}: content changed after verification", destination);
  }
  if (::fchown(fd, static_cast<uid_t>(owner.UID), static_cast<gid_t>(owner.GID)) != 0) {
    return base::Wrapf(base::SystemError("fchown", errno), "set uid/gid on {}: {}", tmp_path);
  }
  // The set-id bits go on after the owner change, which clears them.
  if (::fchmod(fd, mode) != 0) {
    return base::Wrapf(base::SystemError("fchmod", errno), "set mode on {}: {}", tmp_path);
  }
  if (::fsync(fd) != 0) return base::SystemError("fsync " + tmp_path, errno);
  if (base::Error err = tmp->second.close()) return err;
  if (base::Error err = verifyInstalledMode(tmp_path, mode)) return err;
  if (::rename(tmp_path.c_str(), destination.c_str()) != 0) {
    return base::SystemError("rename " + destination, errno);
  }
  guard.path.clear();
  if (base::Error err = verifyInstalledMode(destination, mode)) return err;
  return durable::SyncDirectory(base::DirPath(destination));
}

}  // namespace torvex::serverinstall::updater
