/*
 * Copies an upload payload into a private work directory while hashing it, and hands out the copy
 * only if size and SHA-256 match the intake record. The work directory is opened and checked
 * first, Take then fills and verifies the copy, and MoveInto may finally rename it to its
 * destination. Until that rename succeeds the object owns the file and its destructor removes it,
 * so failures on the way leave no copy behind.
 */
#include "internal/uploadworker/payload_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/uploadworker/errors.hpp"

namespace torvex::uploadworker {

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

base::Result<std::int64_t> readFromStart(int fd, std::int64_t limit,
                                         const std::function<base::Error(std::string_view)>& sink) {
  std::string buffer(kChunk, '\0');
  std::int64_t total = 0;
  while (total < limit) {
    // With a limit of 2.5 MiB the requests are 1 MiB, 1 MiB and 0.5 MiB.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - total, kChunk));
    // pread takes its position from `total` and leaves the descriptor's own offset alone, so
    // reading starts at byte 0 whatever was read before.
    const ssize_t n = ::pread(fd, buffer.data(), want, total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("read upload payload", errno));
    // The payload may end before the limit; the caller learns this from the returned total.
    if (n == 0) break;
    if (base::Error err = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return base::Fail(err);
    }
    total += n;
  }
  return total;
}

bool isRecordedPayload(std::int64_t size, base::Sha256Hasher& hasher,
                       const publicshares::intake::Record& record) {
  // The size is compared first, so the hasher is finished only when the sizes agree.
  return size == record.Size && base::HexEncode(base::AsBytes(hasher.finish())) == record.SHA256;
}

std::string reapWorkRoot(std::string_view trash_root) {
  // "/srv/trash" gives "/srv/upload-reap": the work directory is a sibling of the trash root, not
  // an entry within it.
  return base::JoinPath(base::DirPath(base::CleanPath(trash_root)), "upload-reap");
}

base::Result<base::Fd> openReapWorkRoot(const std::string& path) {
  if (base::Error err = durable::MkdirAll(path, 0700)) return base::Fail(err);
  // The checks below use this descriptor, not the path, so they hold for the very directory that
  // is returned.
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::SystemError("open " + path, errno));
  base::Fd dir(raw);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("{}: upload work directory belongs to another user", path));
  }
  // An existing directory may be open to others: 0750 & 077 is 050, so it is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return base::Fail(base::SystemError("chmod " + path, errno));
  }
  return dir;
}

base::Result<PayloadCopy> PayloadCopy::Take(const base::Context& ctx, base::Fd work, int source,
                                            const publicshares::intake::Record& record,
                                            const repoworker::CapacityChecker& capacity) {
  const std::string& name = record.UploadID;
  // An interrupted run can leave a copy under this name, and the exclusive create below would then
  // fail; a missing file is the normal case.
  if (::unlinkat(work.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::SystemError("remove leftover upload copy " + name, errno));
  }
  // A claimed size over a sparse payload would otherwise have this account
  // write that many real bytes before the digest told it apart.
  if (record.Size < 0) {
    return base::Fail(base::Errorf("upload {}: recorded size {} is negative", name, record.Size));
  }
  struct stat held {};
  if (::fstat(source, &held) != 0) {
    return base::Fail(base::SystemError("stat upload payload " + name, errno));
  }
  // Checked before the space, so that the amount asked for is the payload's real size.
  if (held.st_size != record.Size) return base::Fail(errDigestMismatch);
  base::Result<repoworker::SpaceCheck> space = capacity.Check(ctx, record.Size);
  if (!space) return base::Fail(space.error());
  if (space->available < space->required) {
    return base::Fail(base::Wrapf(errWorkSpace, "{3}: {0} bytes free, a copy of {1} bytes needs {2}",
                                  space->available, record.Size, space->required));
  }
  int raw = ::openat(work.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
  if (raw < 0) return base::Fail(base::SystemError("create upload copy " + name, errno));
  base::Fd out(raw);
  // From here on the copy is this object's to remove, whatever fails.
  PayloadCopy copy(std::move(work), base::Fd(), name);

  base::Sha256Hasher hasher;
  // One byte more than recorded is allowed: if 10 bytes are recorded and the source has grown to
  // 12, 11 are read and the size check fails. The saturating sum keeps the largest size from
  // overflowing.
  base::Result<std::int64_t> total = readFromStart(
      source, repoworker::SaturatingAdd(record.Size, 1), [&](std::string_view chunk) -> base::Error {
        hasher.update(chunk);
        return base::WriteAll(out.get(), chunk);
      });
  if (!total) return base::Fail(total.error());
  struct stat written {};
  // Taken while the written file is still open, to recognise it when it is opened again by name.
  if (::fstat(out.get(), &written) != 0) {
    return base::Fail(base::SystemError("stat upload copy " + name, errno));
  }
  // Some write errors surface only on close, so its result counts too.
  if (base::Error err = out.close()) return base::Fail(err);
  if (!isRecordedPayload(*total, hasher, record)) return base::Fail(errDigestMismatch);
  // Read-only from here: the children that read the copy get no way to
  // change it.
  raw = ::openat(copy.work_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::SystemError("open upload copy " + name, errno));
  copy.file_ = base::Fd(raw);
  struct stat opened {};
  // Between the close and this open the name could have come to mean another file, whose content
  // was never hashed.
  if (::fstat(copy.file_.get(), &opened) != 0 || opened.st_dev != written.st_dev ||
      opened.st_ino != written.st_ino) {
    return base::Fail(base::Errorf("upload copy {} was replaced", name));
  }
  return copy;
}

PayloadCopy::~PayloadCopy() {
  // An empty name means that MoveInto has given the file away.
  if (!name_.empty() && work_.valid()) (void)::unlinkat(work_.get(), name_.c_str(), 0);
}

base::Result<bool> PayloadCopy::MoveInto(int dir, const std::string& name) {
  // Synced before the rename, so that the final name does not appear with content that is not yet
  // on disk.
  if (::fsync(file_.get()) != 0) return base::Fail(base::SystemError("fsync upload copy", errno));
  if (::renameat(work_.get(), name_.c_str(), dir, name.c_str()) != 0) {
    // A rename cannot cross file systems; false tells the caller so, and the copy stays here,
    // still owned by this object.
    if (errno == EXDEV) return false;
    return base::Fail(base::SystemError("move upload copy " + name_, errno));
  }
  // Ends the ownership, so the destructor leaves the work directory alone.
  name_.clear();
  return true;
}

}  // namespace torvex::uploadworker
