// The receiving side of the quarantine: Accept and its steps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/namingpolicy/policy.hpp"
#include "public-shares/intake/errors.hpp"
#include "public-shares/intake/original_name.hpp"
#include "public-shares/intake/receive_barrier.hpp"
#include "public-shares/intake/receiving_sweep.hpp"
#include "public-shares/intake/root_group.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/intake/usage.hpp"

namespace torvex::publicshares::intake {

namespace {

// 2^40 bytes, the highest MaxBytes that accept takes as a valid setting.
constexpr std::int64_t kMaxBytesLimit = std::int64_t{1} << 40;
constexpr std::int64_t kMaxUploadsLimit = 1000000;
// Both the copy buffer size and the most that one checked read may deliver.
constexpr std::size_t kChunk = 65536;

bool isHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The checked name; with a folder path, also one the naming policy can shelve.
base::Result<std::string> checkedName(std::string_view name, const std::string& relative_path) {
  base::Result<std::string> bounded = boundedOriginalName(name);
  if (!bounded) return bounded;
  // TargetPath is used only as a test here; its failure is reported as ErrName, the same kind as a
  // bad file name.
  if (!relative_path.empty() && !namingpolicy::TargetPath(*bounded, relative_path)) {
    return base::Fail(ErrName);
  }
  return bounded;
}

base::Error syncFd(int fd, const std::string& label) {
  if (::fsync(fd) != 0) return base::SystemError("fsync " + label, errno);
  return {};
}

// The directory `path` below the root, and then the root, made durable.
base::Error syncUploadAndRoot(const base::ConfinedDir& root, const std::string& upload_id) {
  // The directory is synced first, so its own entries are on disk before the root's sync makes the
  // directory's name durable.
  base::Result<base::Fd> dir = root.open(upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return dir.error();
  if (base::Error err = syncFd(dir->get(), upload_id)) return err;
  return syncFd(root.fd(), root.root());
}

// The file `path` below the root created exclusively with mode 0660 and
// handed to the root's group.
base::Result<base::Fd> createShared(const base::ConfinedDir& root, const std::string& path,
                                    int flags) {
  // Whether an existing file is an error is up to the caller, who passes O_EXCL for that. The
  // umask may cut the mode given here, which is why it is set again with fchmod below.
  base::Result<base::Fd> fd = root.open(path, flags | O_CREAT | O_NOFOLLOW, 0660);
  if (!fd) return fd;
  if (base::Error err = AdoptRootGroup(root, fd->get(), path)) return base::Fail(err);
  if (::fchmod(fd->get(), 0660) != 0) return base::Fail(base::SystemError("chmod " + path, errno));
  return fd;
}

// Content is synced before the descriptor is closed, and the result of the close is returned as
// well, since a write error may only show up there.
base::Error writeFileSynced(const base::ConfinedDir& root, const std::string& path,
                            std::string_view content, int flags) {
  base::Result<base::Fd> fd = createShared(root, path, O_WRONLY | flags);
  if (!fd) return fd.error();
  if (base::Error err = base::WriteAll(fd->get(), content)) return err;
  if (base::Error err = syncFd(fd->get(), path)) return err;
  return fd->close();
}

// The root, made with mode 0770 when missing.
base::Result<base::ConfinedDir> openMadeRoot(const std::string& root) {
  const std::string path = base::CleanPath(root);
  // EEXIST is the normal case after the first upload, and also covers two receivers making the
  // root at once. Only the last path component is made, so the parent must exist.
  if (::mkdir(path.c_str(), 0770) != 0 && errno != EEXIST) {
    return base::Fail(base::SystemError("mkdir " + path, errno));
  }
  return base::ConfinedDir::Open(path);
}

}  // namespace

base::Time Store::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// Without CheckWrite this is just accept. With it, the upload runs under the shared receive
// barrier and the check is repeated before each read of the body, so a body that is still arriving
// stops soon after writes are held.
base::Result<Record> Store::Accept(const std::string& channel_id, const std::string& alias,
                                   const std::string& slug, const std::string& token_sha256,
                                   const std::string& file_name,
                                   const base::ByteSource& body) const {
  if (!CheckWrite) return accept(channel_id, alias, slug, token_sha256, file_name, body);
  // Checked ahead of accept's own check so that a bad name neither makes the root nor waits for
  // the barrier.
  if (base::Result<std::string> name = checkedName(file_name, RelativePath); !name) {
    return base::Fail(name.error());
  }
  // The barrier lives in the root, so a first upload makes the root first.
  if (base::IsAbsolute(Root)) {
    // A relative root is not made here; WithReceiveBarrier then answers it with ErrIncomplete.
    if (base::Result<base::ConfinedDir> root = openMadeRoot(Root); !root) return base::Fail(root.error());
  }
  // Stays empty when body is empty, so that accept still sees the missing body and refuses it. A
  // wrapper around nothing would pass that test.
  base::ByteSource checked;
  if (body) {
    checked = [&](char* buffer, std::size_t size) -> base::Result<std::size_t> {
      if (base::Error err = CheckWrite()) return base::Fail(err);
      // The cap keeps at most 64 KiB between two write checks, whatever size the reader asks for.
      return body(buffer, std::min(size, kChunk));
    };
  }
  // A placeholder until the function below runs; if the barrier cannot be taken, the barrier's
  // error is returned and this value is not used.
  base::Result<Record> record = base::Fail(ErrIncomplete);
  const base::Context background;
  // False asks for the shared lock, so several uploads can be received side by side. Without a
  // ReceiveContext nothing limits the wait for an exclusive holder.
  base::Error err = WithReceiveBarrier(ReceiveContext ? *ReceiveContext : background, Root, false,
                                       [&]() -> base::Error {
                                         // Asked again once the barrier is held, because the
                                         // answer may have changed while waiting for it.
                                         if (base::Error check = CheckWrite()) return check;
                                         record = accept(channel_id, alias, slug, token_sha256,
                                                         file_name, checked);
                                         return record ? base::Error() : record.error();
                                       });
  if (err) return base::Fail(err);
  return record;
}

// Works in three stages: under the budget lock it sweeps, reserves room and takes the lease; with
// that lock free it copies the body and writes the record; under the lock again it marks the
// upload ready. A slow body therefore does not hold up other receivers. Nothing is made on disk
// before the settings, ids and name have been checked.
base::Result<Record> Store::accept(const std::string& channel_id, const std::string& alias,
                                   const std::string& slug, const std::string& token_sha256,
                                   const std::string& file_name,
                                   const base::ByteSource& body) const {
  // Zero is valid for the two budget limits and switches that limit off, while MaxBytes must be at
  // least 1.
  if (!base::IsAbsolute(Root) || MaxBytes < 1 || MaxBytes > kMaxBytesLimit ||
      MaxUploadsPerChannel < 0 || MaxUploadsPerChannel > kMaxUploadsLimit ||
      MaxQuarantineBytes < 0 || !body) {
    return base::Fail(ErrIncomplete);
  }
  if (!base::IsCanonicalUuid(channel_id) || base::IsBlank(alias) || base::IsBlank(slug) ||
      !isHex64(token_sha256)) {
    return base::Fail(ErrIncomplete);
  }
  // Needed here too, as Accept comes straight to this method when there is no CheckWrite; it also
  // yields the trimmed name that goes into the record.
  base::Result<std::string> name = checkedName(file_name, RelativePath);
  if (!name) return base::Fail(name.error());
  base::Result<base::Uuid> id = base::NewRandomUuid();
  if (!id) return base::Fail(id.error());
  const std::string upload_id = id->to_string();
  base::Result<base::ConfinedDir> root = openMadeRoot(Root);
  if (!root) return base::Fail(root.error());

  base::Result<base::Fd> lease = base::Fail(ErrIncomplete);
  // The lease leaves the callback through the variable outside it, since the callback itself can
  // return only an error.
  if (base::Error err = withBudgetLock([&]() -> base::Error {
        lease = beginReceive(*root, upload_id, channel_id);
        return lease ? base::Error() : lease.error();
      })) {
    return base::Fail(err);
  }

  // From here the lease is held until the upload is ready or removed.
  Record record;
  // The steps run inside a lambda so that a failure at any of them leaves through one place, where
  // the directory is removed.
  base::Error err = [&]() -> base::Error {
    const std::string dir = upload_id + "/";
    {
      base::Result<base::Fd> fd = root->open(upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!fd) return fd.error();
      // The mode given to mkdir is subject to the umask, so the group's access is set explicitly.
      if (::fchmod(fd->get(), 0770) != 0) return base::SystemError("chmod " + upload_id, errno);
    }
    // The payload grows under a temporary name and gets its final one only after it is complete
    // and synced.
    base::Result<base::Fd> out = createShared(*root, dir + kPayloadTemp, O_WRONLY | O_EXCL);
    if (!out) return out.error();
    base::Sha256Hasher hasher;
    std::int64_t size = 0;
    std::array<char, kChunk> buffer{};
    // An Error converts to true when it holds a failure, so the empty one returned at the end of
    // the body means success.
    base::Error copied = [&]() -> base::Error {
      while (size < MaxBytes) {
        // Never asks for more than is still allowed. With MaxBytes 100000 the first read asks for
        // 65536 bytes and, if that is filled, the next for 34464.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), MaxBytes - size));
        base::Result<std::size_t> n = body(buffer.data(), want);
        if (!n) return n.error();
        if (*n == 0) return {};
        const std::string_view chunk(buffer.data(), *n);
        hasher.update(chunk);
        if (base::Error werr = base::WriteAll(out->get(), chunk)) return werr;
        size += static_cast<std::int64_t>(*n);
      }
      // Reached only when MaxBytes bytes have been stored. One more byte is asked for to tell a
      // body that ends right there from a longer one: with MaxBytes 10, ten bytes pass and an
      // eleventh gives ErrTooLarge. That byte is not written.
      char extra = 0;
      base::Result<std::size_t> n = body(&extra, 1);
      if (!n) return n.error();
      if (*n > 0) return ErrTooLarge;
      return {};
    }();
    if (copied) return copied;
    if (base::Error serr = syncFd(out->get(), kPayloadTemp)) return serr;
    if (base::Error cerr = out->close()) return cerr;
    // The body's length is known only after it has been read, so an empty upload is found here,
    // with its directory already made.
    if (size == 0) return ErrEmpty;
    if (size > MaxBytes) return ErrTooLarge;

    record.Schema = std::string(kRecordSchema);
    record.UploadID = upload_id;
    record.ChannelID = channel_id;
    record.Alias = alias;
    record.Slug = slug;
    record.OriginalName = *name;
    record.RelativePath = RelativePath;
    record.Size = size;
    record.SHA256 = base::HexEncode(base::AsBytes(hasher.finish()));
    record.TokenSHA256 = token_sha256;
    record.ReceivedAt = now();
    record.State = "ready";
    base::Result<std::string> text = base::json::EncodeIndented(record);
    if (!text) return text.error();
    text->push_back('\n');
    // The reaper decodes what is stored: refuse to store what it would not.
    if (base::Result<Record> back = ParseRecord(*text); !back || !(*back == record)) {
      return base::Errorf("upload record of {} does not read back", upload_id);
    }
    if (base::Error werr = writeFileSynced(*root, dir + kRecordTemp, *text, O_TRUNC)) return werr;
    // The payload takes its final name before the record does, so a record under its final name
    // has its payload beside it.
    for (auto [from, to] : {std::pair{kPayloadTemp, kPayloadFile}, std::pair{kRecordTemp, kRecordFile}}) {
      if (base::Error rerr = root->rename(dir + from, dir + to)) return rerr;
      base::Result<base::Fd> fd = root->open(dir + to, O_RDONLY | O_NOFOLLOW);
      if (!fd) return fd.error();
      if (::fchmod(fd->get(), 0660) != 0) return base::SystemError(std::string("chmod ") + to, errno);
    }
    // Under the budget lock, so that a receiver counting usage in beginReceive cannot look in
    // between the writing of READY and the removal of the reservation.
    return withBudgetLock([&]() -> base::Error {
      base::Error marked = [&]() -> base::Error {
        // The last write check, made right before the marker that turns the received files into a
        // ready upload.
        if (CheckWrite) {
          if (base::Error check = CheckWrite()) return check;
        }
        // READY is written before RESERVED is unlinked, so an upload that was reserved is at no
        // moment without one of the two.
        if (base::Error werr = writeFileSynced(*root, dir + kReadyMarker, upload_id + "\n", O_EXCL)) {
          return werr;
        }
        // Without a budget in force no reservation was written, so a missing file is fine.
        if (base::Error uerr = root->unlink(dir + kReservedFile); uerr && !uerr.is(base::ErrNotExist)) {
          return uerr;
        }
        return syncUploadAndRoot(*root, upload_id);
      }();
      // Tries to remove the directory while the lock is still held, so that a READY already
      // written does not stay behind a failed Accept.
      if (marked) (void)removeUploadLocked(*root, upload_id);
      return marked;
    });
  }();
  // After a failed marking step the directory may be gone already. The result of the removal is
  // dropped so that the caller gets the first error.
  if (err) {
    (void)Remove(upload_id);
    return base::Fail(err);
  }
  return record;
}

// Must run under the budget lock. The sweep comes first so that the leftovers of dead receivers do
// not use up the limits, then room is reserved, then the lease is made and locked. The caller has
// to keep the returned descriptor open, since closing it gives up the lock.
base::Result<base::Fd> Store::beginReceive(const base::ConfinedDir& root, const std::string& upload_id,
                                           const std::string& channel_id) const {
  // Runs with or without limits, so a root that cannot be swept refuses each new upload.
  if (base::Error err = sweepReceiving(root)) {
    return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0}", err.text()));
  }
  if (budgetInForce()) {
    if (base::Error err = reserveLocked(root, upload_id, channel_id)) return base::Fail(err);
  } else {
    // With no limits there is nothing to count, so the directory is made without a reservation
    // file.
    if (base::Error err = root.mkdir(upload_id, 0770)) return base::Fail(err);
    base::Result<base::Fd> dir = root.open(upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    base::Error adopted = dir ? AdoptRootGroup(root, dir->get(), upload_id) : dir.error();
    if (adopted) {
      (void)removeUploadLocked(root, upload_id);
      return base::Fail(adopted);
    }
  }
  const std::string path = upload_id + "/" + kReceivingLease;
  // A flock ends when its holder's descriptors are closed, even by a kill, so the lock tells a
  // live receiver from a dead one where the file's mere presence could not.
  base::Result<base::Fd> lease = createShared(root, path, O_RDWR | O_EXCL);
  if (lease && ::flock(lease->get(), LOCK_EX | LOCK_NB) != 0) {
    lease = base::Fail(base::SystemError("flock " + path, errno));
  }
  if (!lease) (void)removeUploadLocked(root, upload_id);
  return lease;
}

// Must run under the budget lock, or two receivers could both count the same free room and both
// take it. Nothing is created until both limits have been checked.
base::Error Store::reserveLocked(const base::ConfinedDir& root, const std::string& upload_id,
                                 const std::string& channel_id) const {
  base::Result<Usage> used = usage(root, channel_id);
  if (!used) return base::Wrapf(ErrBudgetState, "{1}: {0}", used.error().text());
  // The count does not include the new upload, so with a limit of 2 the third is refused.
  if (MaxUploadsPerChannel > 0 && used->ChannelUploads >= MaxUploadsPerChannel) return ErrChannelFull;
  // Room is needed for a whole MaxBytes, as the real size is not known yet. With a limit of 100
  // and MaxBytes 10, 90 bytes in use still fit, while 91 leave only 9 and are refused. Subtracting
  // after the first comparison avoids the overflow that adding the two sizes could cause.
  if (MaxQuarantineBytes > 0 &&
      (used->TotalBytes > MaxQuarantineBytes || MaxQuarantineBytes - used->TotalBytes < MaxBytes)) {
    return ErrQuarantineFull;
  }
  if (base::Error err = root.mkdir(upload_id, 0770)) return err;
  base::Error err = [&]() -> base::Error {
    base::Result<base::Fd> dir = root.open(upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return dir.error();
    if (base::Error aerr = AdoptRootGroup(root, dir->get(), upload_id)) return aerr;
    const Reservation reservation{channel_id, MaxBytes, now()};
    base::Result<std::string> text = base::json::EncodeCompact(reservation);
    if (!text) return text.error();
    Reservation back;
    // Decode returns an error, so true means it failed. Text that does not give back the same
    // reservation is refused before it reaches the disk.
    if (base::json::Decode(*text, back, base::json::Mode::kLenient) || !(back == reservation)) {
      return base::Errorf("reservation of {} does not read back", upload_id);
    }
    if (base::Error werr = writeFileSynced(root, upload_id + "/" + kReservedFile, *text, O_EXCL)) {
      return werr;
    }
    return syncUploadAndRoot(root, upload_id);
  }();
  // Removes the directory too, so that a half-made reservation is not left to be counted or swept
  // later.
  if (err) (void)removeUploadLocked(root, upload_id);
  return err;
}

}  // namespace torvex::publicshares::intake
