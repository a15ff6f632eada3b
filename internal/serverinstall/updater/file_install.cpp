/*
 * Replaces files by copying into a fresh temporary file in the destination's directory and
 * renaming it over the destination, so the name shows either the old file or the complete new one.
 * Both installFile variants share CopyToTemp and a guard that removes the temporary file on
 * failure. The Runner variant also checks the digest, sets the owner, verifies the mode and syncs
 * file and directory; the free function only sets the mode.
 */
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

// Staying in the destination's directory keeps the later rename within one file system. For
// "/etc/a.conf", pid 12 and random part 345 the result is
// "/etc/.a.conf.torvex-install.12.345.tmp".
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

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Cleaning up is best effort, so errors are dropped. The pid in a name is not checked for a
// running process, so this must not run while another installation is writing to the same
// destination.
void removeStaleInstallTemps(const std::string& destination) {
  const std::string dir = base::DirPath(destination);
  const std::string prefix = "." + base::BasePath(destination) + ".torvex-install.";
  base::Result<base::Fd> handle = base::OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!handle) return;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir || !e.name.starts_with(prefix) || !e.name.ends_with(".tmp")) continue;
    // <pid>.<random>
    const std::string_view middle =
        std::string_view(e.name).substr(prefix.size(), e.name.size() - prefix.size() - 4);
    const std::size_t dot = middle.find('.');
    // Both halves must be digits, and an empty half does not count: "12.345" matches, while "12.",
    // "note" and "1.2.3" are left alone.
    if (dot == std::string_view::npos || !AllDigits(middle.substr(0, dot)) ||
        !AllDigits(middle.substr(dot + 1))) {
      continue;
    }
    ::unlinkat(handle->get(), e.name.c_str(), 0);
  }
}

std::string cleanBackupRel(std::string_view target) {
  std::string clean = base::CleanPath(target);
  std::size_t i = 0;
  while (i < clean.size() && clean[i] == '/') ++i;
  clean.erase(0, i);
  // Only "/" cleans down to nothing; the fixed name still gives callers a usable relative path.
  return clean.empty() ? "target" : clean;
}

base::Result<base::Fd> openRegularSource(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st {};
  // The type is taken from the open descriptor, so it belongs to the file that will be read even
  // if the name changes meanwhile.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", path));
  return fd;
}

namespace {

// A fresh temporary file beside `destination`, never through a link.
base::Result<std::pair<std::string, base::Fd>> CreateTemp(const std::string& destination,
                                                          mode_t mode) {
  if (base::Error err = durable::MkdirAll(base::DirPath(destination), 0755)) return base::Fail(err);
  base::Result<std::string> tmp = tempInstallPath(destination);
  if (!tmp) return base::Fail(tmp.error());
  // O_EXCL fails if the name exists in any form, a link included. Set-id and sticky bits are
  // masked off here and come with the later fchmod.
  base::Result<base::Fd> fd =
      base::OpenFile(*tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode & 0777);
  if (!fd) return base::Fail(fd.error());
  return std::pair{*tmp, std::move(*fd)};
}

// Deletes the temporary file on every early return. An empty path disarms it, which callers do
// once the rename has used up the name.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The source opened, the mode (zero: the source's mode bits) and the fresh
// temporary file beside `destination` with the bytes copied; their digest.
struct Copied {
  std::string tmp;
  // Still open for writing, so the caller can set owner and mode through it before closing.
  base::Fd fd;
  mode_t mode = 0;
  std::string sha256;
};
// The guard belongs to the caller, because the temporary file has to outlive this function when it
// succeeds.
base::Result<Copied> CopyToTemp(const std::string& source, const std::string& destination, mode_t mode,
                                TempGuard& guard) {
  base::Result<base::Fd> in = openRegularSource(source);
  if (!in) return base::Fail(in.error());
  if (mode == 0) {
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return base::Fail(base::SystemError("stat " + source, errno));
    mode = st.st_mode & kModeBits;
  }
  base::Result<std::pair<std::string, base::Fd>> tmp = CreateTemp(destination, mode);
  if (!tmp) return base::Fail(tmp.error());
  // Armed before the copy starts, so a copy that breaks off leaves no partial file behind.
  guard.path = tmp->first;
  base::Result<std::string> digest = copyHashing(in->get(), tmp->second.get(), source);
  if (!digest) return base::Fail(digest.error());
  return Copied{tmp->first, std::move(tmp->second), mode, std::move(*digest)};
}

}  // namespace

base::Error installFile(const std::string& source, const std::string& destination, mode_t mode) {
  TempGuard guard;
  base::Result<Copied> c = CopyToTemp(source, destination, mode, guard);
  if (!c) return c.error();
  // The mode given at creation was narrowed by the umask and lost its special bits, so it is set
  // again in full.
  if (::fchmod(c->fd.get(), c->mode) != 0) return base::SystemError("chmod " + c->tmp, errno);
  if (base::Error err = c->fd.close()) return err;
  if (::rename(c->tmp.c_str(), destination.c_str()) != 0) {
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
  // st_mode also carries the file type, so both sides are masked before they are compared.
  if ((st.st_mode & kModeBits) != (want & kModeBits)) {
    return base::Errorf("verify mode on {}: got {} want {}", path, formatMode(st.st_mode),
                        formatMode(want));
  }
  return {};
}

// Everything that can be checked is checked on the temporary file, so a failure up to the rename
// leaves the destination as it was. An error from the two steps after the rename means that the
// new file is already in place.
base::Error Runner::installFile(const std::string& source, const std::string& destination,
                                mode_t mode, const platform::Ownership& owner,
                                std::string_view expected_sha256) const {
  TempGuard guard;
  base::Result<Copied> c = CopyToTemp(source, destination, mode, guard);
  if (!c) return c.error();
  // Takes over the resolved mode, so that a zero argument is not what the later mode checks
  // compare with.
  mode = c->mode;
  const std::string& tmp_path = c->tmp;
  const int fd = c->fd.get();
  const std::string* digest = &c->sha256;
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
  // The data must reach the disk before the rename; otherwise a crash could leave the
  // destination's name on an incomplete file.
  if (::fsync(fd) != 0) return base::SystemError("fsync " + tmp_path, errno);
  if (base::Error err = c->fd.close()) return err;
  if (base::Error err = verifyInstalledMode(tmp_path, mode)) return err;
  if (::rename(tmp_path.c_str(), destination.c_str()) != 0) {
    return base::SystemError("rename " + destination, errno);
  }
  guard.path.clear();
  if (base::Error err = verifyInstalledMode(destination, mode)) return err;
  // The rename is a change to the directory, so the directory needs its own sync to keep it across
  // a crash.
  return durable::SyncDirectory(base::DirPath(destination));
}

}  // namespace torvex::serverinstall::updater
