/*
 * Opens, fills and empties the installer's directories through directory descriptors rather than
 * full paths. openInstallerDir vets a top directory and returns its handle; makeUniqueDir,
 * createBelow and removeTreeAt take such a handle and work on names below it, opening them with
 * O_NOFOLLOW. removeTreeAt and clearDir call each other to walk a tree to its leaves. The `label`
 * arguments serve error texts and never decide what is opened.
 */
#include "internal/serverinstall/updater/installer_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "base/path.hpp"
#include "base/random.hpp"
#include "internal/durable/dirs.hpp"

namespace torvex::serverinstall::updater {

std::function<uid_t()> installerUID = [] { return ::geteuid(); };

namespace {

// O_CLOEXEC is added here for every caller, so that no handle leaks into a program started later.
// After a negative result errno is still that of openat, and callers branch on it.
int OpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

base::Result<base::Fd> openInstallerDir(const std::string& path, mode_t mode,
                                        std::string_view unsafe_format) {
  const auto unsafe = [&] {
    return base::Fail(base::Error::New(fmt::format(fmt::runtime(unsafe_format), path)));
  };
  const std::string clean = base::CleanPath(path);
  const std::string parent = base::DirPath(clean);
  // O_NOFOLLOW guards the last name of a path alone, so that name is split off and opened by
  // itself below its parent: "/a/b/" becomes "/a" and "b". A path that has no such name is
  // refused.
  const std::string name = base::BasePath(clean);
  if (clean == "/" || name == "." || name == "..") return unsafe();
  if (base::Error err = durable::MkdirAll(parent, 0755)) return base::Fail(err);
  base::Result<base::Fd> up = base::OpenFile(parent, O_RDONLY | O_DIRECTORY);
  if (!up) return base::Fail(up.error());
  int fd = OpenAt(up->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means someone else made the name after the first open. The second open and the checks
    // below then judge it like a directory that was there from the start.
    if (::mkdirat(up->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::SystemError("mkdir " + clean, errno));
    }
    fd = OpenAt(up->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return unsafe();
    return base::Fail(base::SystemError("open " + clean, errno));
  }
  base::Fd handle(fd);
  struct stat st {};
  // The handle is examined, not the path, so the answer holds for the very directory returned even
  // if its name is replaced meanwhile. Of the modes, 0755 & 022 is 0 and passes, while 0775 & 022
  // leaves 020 and is refused.
  if (::fstat(handle.get(), &st) != 0) return base::Fail(base::SystemError("stat " + clean, errno));
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != installerUID()) ||
      (st.st_mode & 022) != 0) {
    return unsafe();
  }
  return handle;
}

base::Result<base::Fd> openSubdir(int dir, const std::string& name, const std::string& label) {
  const int fd = OpenAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::SystemError("open " + base::JoinPath(label, name), errno));
  return base::Fd(fd);
}

base::Error removeTreeAt(int dir, const std::string& name, const std::string& label) {
  const std::string path = base::JoinPath(label, name);
  // The open doubles as the type test: a file or a link makes it fail with ENOTDIR or ELOOP, and
  // the name is then unlinked instead of entered.
  const int fd = OpenAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno != ELOOP && errno != ENOTDIR) return base::SystemError("open " + path, errno);
    // A file or a link: the name itself goes.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::SystemError("remove " + path, errno);
    }
    return {};
  }
  base::Fd sub(fd);
  // The contents go first because AT_REMOVEDIR removes only an empty directory.
  if (base::Error err = clearDir(sub.get(), path)) return err;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + path, errno);
  }
  return {};
}

base::Error clearDir(int dir, const std::string& label) {
  // closedir also closes the descriptor it was given, so the stream gets a copy and `dir` stays
  // open for the caller. The copy shares its read position with `dir`, hence the rewind before
  // reading.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::SystemError("dup " + label, errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int e = errno;
    ::close(copy);
    return base::SystemError("open " + label, e);
  }
  ::rewinddir(d);
  // Names are gathered before the first removal, since readdir does not promise what it returns
  // for a directory changed during the scan. Closing the stream early also leaves just one open
  // handle per level during the recursion.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  base::Error first;
  for (const std::string& n : names) {
    base::Error err = removeTreeAt(dir, n, label);
    if (err && !first) first = err;
  }
  return first;
}

base::Result<std::string> randomDecimal() {
  base::Result<std::string> bytes = base::RandomBytes(8);
  if (!bytes) return base::Fail(bytes.error());
  // Eight bytes give a number of at most 20 digits, without leading zeros.
  std::uint64_t v = 0;
  std::memcpy(&v, bytes->data(), sizeof v);
  return std::to_string(v);
}

base::Result<std::string> makeUniqueDir(int dir, const std::string& prefix, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    base::Result<std::string> suffix = randomDecimal();
    if (!suffix) return base::Fail(suffix.error());
    std::string name = prefix + *suffix;
    if (::mkdirat(dir, name.c_str(), mode) == 0) {
      base::Result<base::Fd> made = openSubdir(dir, name, ".");
      if (!made) return base::Fail(made.error());
      // mkdirat applies the umask, so 0770 under umask 022 would end up as 0750; the chmod sets
      // the exact mode.
      if (::fchmod(made->get(), mode) != 0) return base::Fail(base::SystemError("chmod " + name, errno));
      return name;
    }
    if (errno != EEXIST) return base::Fail(base::SystemError("mkdir " + name, errno));
  }
  return base::Fail(base::Errorf("mkdir {}: no free name", prefix));
}

// Walks `rel` one name at a time. For "a//b/c" it makes or enters "a", drops the extra slash, does
// the same for "b" and creates the file "c" there. An empty last name, as in "a/", is refused, but
// directories made before a failure remain.
base::Result<base::Fd> createBelow(int dir, const std::string& label, std::string_view rel,
                                   mode_t mode) {
  std::string_view rest = rel;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  base::Fd held;
  int at = dir;
  std::string reached = label;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    if (part.empty() || part == "." || part == "..") {
      return base::Fail(base::Errorf("{}: bad staged name {}", label, rel));
    }
    reached = base::JoinPath(reached, part);
    if (slash == std::string_view::npos) {
      const int fd = OpenAt(at, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (fd < 0) return base::Fail(base::SystemError("create " + reached, errno));
      return base::Fd(fd);
    }
    if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::SystemError("mkdir " + reached, errno));
    }
    const int fd = OpenAt(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return base::Fail(base::SystemError("open " + reached, errno));
    // `held` owns the directory reached last, and assigning to it closes the previous one, which
    // is no longer needed. The caller's `dir` is never put in it and so stays open.
    held = base::Fd(fd);
    at = held.get();
    rest = rest.substr(slash + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
}

}  // namespace torvex::serverinstall::updater
