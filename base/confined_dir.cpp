/*
 * Resolves paths below a held directory descriptor with openat2, so the kernel enforces the
 * boundary while it walks. `open` and `stat` hand the whole path to OpenBeneath. `mkdir`, `unlink`
 * and `rename` go through OpenParent first and then call the matching *at function with the parent
 * descriptor and a single name. Errors pass through PathError, which reports EXDEV as
 * ErrPathEscapes.
 */
#include "base/confined_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace torvex::base {

const Error ErrPathEscapes = Error::New("path escapes from parent");

namespace {

// Bounds the EAGAIN retries: attempts 0 to 15 may repeat, so an EAGAIN from the 17th call is
// returned. EINTR repeats without this limit, though it advances the same counter.
constexpr int kResolveRetries = 16;

// The kernel's own answers, with an escape named as such.
Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string what = fmt::format("{} {}", op, path);
  if (errnum == EXDEV) return Error::Wrapping(ErrPathEscapes, what + ": " + ErrPathEscapes.text());
  return SystemError(what, errnum);
}

Result<Fd> OpenBeneath(int dir, std::string_view op, std::string_view path, int flags,
                       mode_t mode) {
  // An absolute path gets the EXDEV that openat2 itself gives for leaving the directory, so
  // callers see one kind of error.
  if (!path.empty() && path.front() == '/') return Fail(PathError(op, path, EXDEV));
  std::string name(path);
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a nonzero mode when nothing is created, where open(2) ignores it;
  // O_RDONLY with 0644 therefore passes 0.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a concurrent rename raced the resolution; it is safe to retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < kResolveRetries)) continue;
    return Fail(PathError(op, path, errno));
  }
}

struct ParentAndName {
  Fd parent;
  std::string name;
};

// The directory that holds the last component, opened confined, and that
// component's name.
Result<ParentAndName> OpenParent(int dir, std::string_view op, std::string_view path) {
  // Trailing slashes go first, so "sub/d/" splits into "sub" and "d" instead of leaving an empty
  // name.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::size_t slash = trimmed.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "." : trimmed.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // Tested before the name, so "/" is reported as an escape and not as EINVAL.
  if (!path.empty() && path.front() == '/') return Fail(PathError(op, path, EXDEV));
  // The *at calls get this name without RESOLVE_BENEATH, so ".." must stop here: "sub/.." would
  // otherwise act on a directory entry outside the parent.
  if (name.empty() || name == "." || name == "..") return Fail(PathError(op, path, EINVAL));
  if (parent.empty()) parent = ".";
  // O_PATH needs no read permission on the parent, and such a descriptor is enough as the base of
  // an *at call.
  Result<Fd> fd = OpenBeneath(dir, op, parent, O_PATH | O_DIRECTORY, 0);
  if (!fd) return Fail(fd.error());
  return ParentAndName{std::move(*fd), std::string(name)};
}

}  // namespace

Result<ConfinedDir> ConfinedDir::Open(const std::string& root) {
  // The descriptor stays on this directory even if it is later renamed; `root_` keeps the original
  // text.
  Result<Fd> dir = OpenFile(root, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return ConfinedDir(root, std::move(*dir));
}

Result<Fd> ConfinedDir::open(std::string_view path, int flags, mode_t mode) const {
  return OpenBeneath(dir_.get(), "open", path, flags, mode);
}

Result<struct stat> ConfinedDir::stat(std::string_view path) const {
  // O_PATH reaches the inode without read permission and without opening a device or FIFO for I/O.
  Result<Fd> fd = OpenBeneath(dir_.get(), "stat", path, O_PATH, 0);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Error ConfinedDir::mkdir(std::string_view path, mode_t mode) const {
  Result<ParentAndName> at = OpenParent(dir_.get(), "mkdir", path);
  if (!at) return at.error();
  if (::mkdirat(at->parent.get(), at->name.c_str(), mode) != 0) {
    return PathError("mkdir", path, errno);
  }
  return {};
}

Error ConfinedDir::unlink(std::string_view path) const {
  Result<ParentAndName> at = OpenParent(dir_.get(), "unlink", path);
  if (!at) return at.error();
  // With flags 0 a directory is refused; removing one would take AT_REMOVEDIR.
  if (::unlinkat(at->parent.get(), at->name.c_str(), 0) != 0) {
    return PathError("unlink", path, errno);
  }
  return {};
}

Error ConfinedDir::rename(std::string_view from, std::string_view to) const {
  Result<ParentAndName> source = OpenParent(dir_.get(), "rename", from);
  if (!source) return source.error();
  // Both parents are held open before anything changes, so a refused target leaves the source in
  // place.
  Result<ParentAndName> target = OpenParent(dir_.get(), "rename", to);
  if (!target) return target.error();
  if (::renameat(source->parent.get(), source->name.c_str(), target->parent.get(),
                 target->name.c_str()) != 0) {
    return PathError("rename", fmt::format("{} {}", from, to), errno);
  }
  return {};
}

}  // namespace torvex::base
