/*
 * Replaces a file by writing a temporary one and renaming it over the target. Both public
 * functions go through WriteAndRename, which creates the temporary, fills it in WriteAndClose and
 * renames it; they differ in how names are resolved, by whole path or against an open directory.
 * The directory is flushed last, since only then does it hold the new name.
 */
#include "internal/durable/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/syncdir_other.hpp"

namespace torvex::durable {

namespace {

// "record" gives ".", "/record" gives "/" and "/a/record" gives "/a".
std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr int kCreateAttempts = 16;

// Where the replacement happens: names are resolved against `fd`, which is
// AT_FDCWD when they are whole paths; `label` turns a name into the path
// that errors show.
struct Place {
  int fd = AT_FDCWD;
  std::string label;

  [[nodiscard]] std::string shown(const std::string& name) const {
    return label.empty() ? name : label + "/" + name;
  }
};

// A fresh temporary file; its name (relative to the place) is returned in
// `name`.
base::Result<base::Fd> CreateTemporary(const Place& place, const std::string& prefix,
                                       const ReplaceOptions& options, std::string& name) {
  base::Error last;
  // Only a name already taken is worth another try, with new random bytes; any other error ends
  // the loop at once.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    base::Result<std::string> random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    name = prefix + options.temp_prefix + base::HexEncode(*random) + options.temp_suffix;
    int fd = -1;
    do {
      // O_EXCL makes creation fail on an existing name, links included, so a leftover or planted
      // file is never written to.
      fd = ::openat(place.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return base::Fd(fd);
    last = base::SystemError("open " + place.shown(name), errno);
    if (base::ErrnoOf(last) != EEXIST) break;
  }
  name.clear();
  return base::Fail(last);
}

base::Error WriteAndClose(base::Fd& fd, const std::string& name, std::string_view bytes,
                          const ReplaceOptions& options) {
  base::Error err;
  if (options.prepare) err = options.prepare(fd.get());
  // The mode given to openat is cut by the creation mask: 0640 under mask 0277 creates 0400.
  // fchmod ignores the mask, and the descriptor stays writable whatever the mode.
  if (!err && ::fchmod(fd.get(), options.mode) != 0)
    err = base::SystemError("chmod " + name, errno);
  if (!err) err = base::WriteAll(fd.get(), bytes);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (!err && ::fsync(fd.get()) != 0) err = base::SystemError("fsync " + name, errno);
  // Closed on every path; a close error is reported only if nothing failed earlier.
  base::Error close_err = fd.close();
  return err ? err : close_err;
}

// Writes a temporary file beside `target` (both named relative to the
// place; `temp_dir` is the temporary's directory part, with its "/") and
// renames it over the target.
base::Error WriteAndRename(const Place& place, const std::string& temp_dir,
                           const std::string& target, std::string_view bytes,
                           const ReplaceOptions& options) {
  std::string temp;
  base::Result<base::Fd> fd = CreateTemporary(place, temp_dir, options, temp);
  if (!fd) return fd.error();

  if (base::Error err = WriteAndClose(*fd, place.shown(temp), bytes, options)) {
    (void)::unlinkat(place.fd, temp.c_str(), 0);
    return err;
  }
  // The temporary sits in the target's directory because rename cannot cross file systems.
  if (::renameat(place.fd, temp.c_str(), place.fd, target.c_str()) != 0) {
    base::Error err =
        base::SystemError("rename " + place.shown(temp) + " " + place.shown(target), errno);
    (void)::unlinkat(place.fd, temp.c_str(), 0);
    return err;
  }
  return {};
}

}  // namespace

base::Error ReplaceFile(const std::string& target, std::string_view bytes,
                        const ReplaceOptions& options) {
  const std::string dir = DirectoryOf(target);
  if (options.parent_mode) {
    if (base::Error err = MkdirAll(dir, *options.parent_mode)) return err;
  }
  // A default Place resolves whole paths and has no label, so errors show the names as they are.
  if (base::Error err = WriteAndRename(Place{}, dir + "/", target, bytes, options)) return err;
  if (!options.sync_directory) return {};
  return SyncDirectory(dir);
}

base::Error ReplaceFileAt(int dir_fd, const std::string& dir_label, const std::string& name,
                          std::string_view bytes, const ReplaceOptions& options) {
  // Checked before anything is created: a slash or ".." would let the name lead out of the open
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::Errorf("replace {}/{}: not a plain file name", dir_label, name);
  }
  const Place place{dir_fd, dir_label};
  if (base::Error err = WriteAndRename(place, "", name, bytes, options)) return err;
  if (!options.sync_directory) return {};
  if (::fsync(dir_fd) != 0) return base::SystemError("fsync " + dir_label, errno);
  return {};
}

}  // namespace torvex::durable
