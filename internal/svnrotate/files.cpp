/*
 * Creates, copies and checks files so that their content is flushed before success is reported.
 * New files that must not replace anything are opened exclusively; publishBytes goes further and
 * builds a temporary file with writeFileExcl, then links it to its final name. Flushing the
 * directories is a separate step, syncSwapDirs, which callers run after publishing to make the new
 * names durable. copyTree and copyFileTo differ from the rest in that they overwrite what is
 * already at the destination.
 */
#include "internal/svnrotate/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/random.hpp"

namespace torvex::svnrotate {

const base::Error ErrArtifactNotRegular = base::Error::New("artifact is not a regular file");
const base::Error ErrArtifactTargetNotRegular =
    base::Error::New("artifact target is not a regular file");
const base::Error ErrArtifactDiffers = base::Error::New("existing artifact differs");
const base::Error ErrArtifactMissing = base::Error::New("swap artifact is missing");
const base::Error ErrArtifactHashMismatch = base::Error::New("swap artifact hash mismatch");

namespace {

// lstat; nullopt-like false with errno kept when the call fails.
int lstatErrno(const std::string& path, struct stat& st) {
  // The result is 0 on success and the errno value on failure, taken at once so that later calls
  // cannot change it.
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// A hard link fails with EEXIST when `to` exists, where a rename would replace it; publishBytes
// relies on this to never overwrite.
base::Error linkRetrying(const std::string& from, const std::string& to) {
  for (;;) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return {};
    if (errno != EINTR) return base::SystemError("link " + from + " " + to, errno);
  }
}

}  // namespace

base::Result<std::string> randomSuffix() {
  base::Result<std::string> bytes = base::RandomBytes(8);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

// Only the descriptor's number is captured, so the Writer does not keep the file open and must not
// be used after it is closed.
Writer FdWriter(int fd) {
  return [fd](std::string_view bytes) { return base::WriteAll(fd, bytes); };
}

base::Result<std::string> artifactHash(const std::string& path) {
  // O_NOFOLLOW turns a symbolic link into ELOOP, and O_NONBLOCK keeps the open from waiting for a
  // writer on a FIFO. The type is then checked on the open descriptor, so the file checked is the
  // file read.
  base::Result<base::Fd> file = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (base::ErrnoOf(file.error()) == ELOOP) return base::Fail(ErrArtifactNotRegular);
    return base::Fail(file.error());
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrArtifactNotRegular);
  base::Sha256Hasher hasher;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(file->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("read " + path, errno));
    }
    if (n == 0) break;
    hasher.update({buf.data(), static_cast<std::size_t>(n)});
  }
  base::Sha256Digest digest = hasher.finish();
  return base::HexEncode(base::AsBytes(digest));
}

base::Error checkArtifactSource(const std::string& work, const std::string& archive,
                                const std::string& name, const std::string& expected) {
  // The first directory that has the name decides. A wrong hash in `work` is an error even if
  // `archive` holds a good copy; only an absent entry, or a path component that is not a
  // directory, moves the search on.
  for (const std::string& dir : {work, archive}) {
    const std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (int e = lstatErrno(path, st); e != 0) {
      if (e == ENOENT || e == ENOTDIR) continue;
      return base::SystemError("lstat " + path, e);
    }
    base::Result<std::string> hash = artifactHash(path);
    if (!hash) return hash.error();
    return *hash == expected ? base::Error() : ErrArtifactHashMismatch;
  }
  return ErrArtifactMissing;
}

base::Error publishBytes(const std::string& target, std::string_view bytes, mode_t mode) {
  struct stat st {};
  // lstat sees a symbolic link as itself, so a link at `target` is refused even if it leads to a
  // file with the right bytes.
  if (int e = lstatErrno(target, st); e == 0) {
    if (!S_ISREG(st.st_mode)) return ErrArtifactTargetNotRegular;
    if (static_cast<std::size_t>(st.st_size) != bytes.size()) return ErrArtifactDiffers;
    base::Result<base::Fd> existing = base::OpenFile(target, O_RDONLY | O_NOFOLLOW);
    if (!existing) return existing.error();
    // One byte more than expected may be read, so a file that grew after the lstat cannot pass as
    // equal on its first bytes. The mode of an existing file is not compared.
    base::Result<std::string> content = base::ReadAll(existing->get(), bytes.size() + 1);
    if (!content) return content.error();
    return *content == bytes ? base::Error() : ErrArtifactDiffers;
  } else if (e != ENOENT) {
    return base::SystemError("lstat " + target, e);
  }
  base::Result<std::string> suffix = randomSuffix();
  if (!suffix) return suffix.error();
  // The temporary file sits beside the target because a hard link cannot cross file systems.
  const std::string temp = base::JoinPath(base::DirPath(target), ".swap-artifact-" + *suffix);
  if (base::Error err = writeFileExcl(temp, bytes, mode)) {
    std::vector<base::Error> errs{err};
    // ENOENT is not reported, as the failure may have come before the file was created.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::SystemError("remove " + temp, errno));
    }
    return base::Error::Join(errs);
  }
  // If another process created the target after the lstat, this fails with EEXIST and its content
  // is not compared. Once linked, the target keeps the data when the temporary name is removed.
  base::Error linked = linkRetrying(temp, target);
  ::unlink(temp.c_str());
  return linked;
}

base::Error syncSwapDirs(const std::string& repo, const std::string& archive,
                         const std::string& work) {
  // The three calls run while the list is being built, before Join sees a result, so a failure in
  // one does not skip the others.
  return base::Error::Join(
      {fsyncDir(base::DirPath(repo)), fsyncDir(archive), fsyncDir(work)});
}

base::Error writeFileExcl(const std::string& path, std::string_view bytes, mode_t mode) {
  base::Result<base::Fd> file =
      base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 07777);
  if (!file) return file.error();
  // The mode given to open is reduced by the umask; fchmod sets the exact bits. A failure from
  // here on leaves the file in place, and publishBytes removes it.
  if (::fchmod(file->get(), mode & 07777) != 0) return base::SystemError("chmod " + path, errno);
  if (base::Error err = base::WriteAll(file->get(), bytes)) return err.wrap("write " + path);
  if (::fsync(file->get()) != 0) return base::SystemError("fsync " + path, errno);
  return file->close();
}

base::Error fsyncDir(const std::string& dir) { return base::FsyncDir(dir); }

base::Error copyFileTo(const std::string& src, const std::string& dst, mode_t perm) {
  base::Result<base::Fd> in = base::OpenFile(src, O_RDONLY);
  if (!in) return in.error();
  base::Result<base::Fd> out = base::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, perm & 07777);
  if (!out) return out.error();
  std::vector<char> buf(1 << 16);
  // Held back until `out` is closed, so that the first failure is returned rather than a later one
  // from close.
  base::Error copy_err;
  for (;;) {
    ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = base::SystemError("read " + src, errno);
      break;
    }
    if (n == 0) break;
    if (base::Error err = base::WriteAll(out->get(), {buf.data(), static_cast<std::size_t>(n)})) {
      copy_err = err.wrap("write " + dst);
      break;
    }
  }
  base::Error sync_err;
  if (!copy_err && ::fsync(out->get()) != 0) sync_err = base::SystemError("fsync " + dst, errno);
  base::Error close_err = out->close();
  if (copy_err) return copy_err;
  if (sync_err) return sync_err;
  if (close_err) return close_err;
  // Needed for both kinds of destination: open ignores its mode argument for an existing file and
  // applies the umask to a new one.
  if (::chmod(dst.c_str(), perm & 07777) != 0) return base::SystemError("chmod " + dst, errno);
  return {};
}

base::Error copyTree(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (int e = lstatErrno(src, st); e != 0) {
    return e == ENOENT ? base::Error() : base::SystemError("lstat " + src, e);
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("copy tree: {} is not a directory", src);
  // Only a directory created here gets the source's mode. One that exists already keeps its own,
  // and the entries are merged into it.
  if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0) {
    if (errno != EEXIST) return base::SystemError("mkdir " + dst, errno);
  } else if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) {
    return base::SystemError("chmod " + dst, errno);
  }
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(src);
  if (!entries) return entries.error();
  for (const base::DirEntry& entry : *entries) {
    const std::string from = base::JoinPath(src, entry.name);
    const std::string to = base::JoinPath(dst, entry.name);
    struct stat est {};
    // Only a missing top-level `src` counts as nothing to copy; an entry that vanishes after the
    // listing is an error. Since links are not followed here, the recursion cannot leave the tree
    // through one or loop.
    if (int e = lstatErrno(from, est); e != 0) return base::SystemError("lstat " + from, e);
    if (S_ISDIR(est.st_mode)) {
      if (base::Error err = copyTree(from, to)) return err;
    } else if (S_ISREG(est.st_mode)) {
      if (base::Error err = copyFileTo(from, to, est.st_mode & 07777)) return err;
    }
  }
  return {};
}

base::Error writeArtifact(const std::string& path, const Producer& producer) {
  base::Result<base::Fd> file =
      base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0640);
  if (!file) return file.error();
  if (::fchmod(file->get(), 0640) != 0) return base::SystemError("chmod " + path, errno);
  // The producer's error is returned unwrapped, so the caller can compare it with its own. The
  // Writer passed in is valid only during this call, because the descriptor is closed afterwards.
  if (base::Error err = producer(FdWriter(file->get()))) return err;
  if (::fsync(file->get()) != 0) return base::SystemError("fsync " + path, errno);
  return file->close();
}

}  // namespace torvex::svnrotate
