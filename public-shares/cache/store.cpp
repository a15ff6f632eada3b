/*
 * Keeps files on disk by key, each as a data file and a JSON record in a shard directory, within a
 * byte limit and a lifetime. Put sweeps first, reserves its bytes, copies the body to a temporary
 * file and then publishes it; Open and Pin check record and data file before handing out a pinned
 * object. Pins and reservations are guarded by the store's mutex, which callers of the methods
 * ending in Locked must already hold. Reader and Lease give pins back through unpin, which takes
 * that mutex itself, so closing either while holding it would deadlock.
 */
#include "public-shares/cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "public-shares/cache/tree.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::cache {

const base::Error ErrMiss = base::Error::New("public share cache miss");
const base::Error ErrConfigIncomplete =
    base::Error::New("public share cache configuration is incomplete");
const base::Error ErrKeyInvalid = base::Error::New("public share cache key is invalid");
const base::Error ErrLeafTooLarge = base::Error::New("public share leaf exceeds cache limit");
const base::Error ErrMD5Invalid = base::Error::New("public share cache md5 is invalid");
const base::Error ErrActiveEntry =
    base::Error::New("cannot replace an actively used cache entry with different content");
const base::Error ErrCapacity = base::Error::New("public share cache capacity exceeded");
const base::Error ErrMD5Mismatch = base::Error::New("public share cache md5 mismatch");
const base::Error ErrNotRealDirectory = base::Error::New("cache path is not a real directory");
const base::Error ErrMetadataUnsafe = base::Error::New("unsafe or oversized cache metadata");
const base::Error ErrMetadataOversized = base::Error::New("oversized cache metadata");
const base::Error ErrDataNotRegular = base::Error::New("cache data is not a regular file");
const base::Error ErrLeaseClosed = base::Error::New("cache lease is closed");
const base::Error ErrBusy = base::Error::New("cache maintenance busy: active store operation");
const base::Error ErrObjectsNotDirectory =
    base::Error::New("cache objects is not a real directory");
const base::Error ErrSymlink = base::Error::New("symlink in cache objects");
const base::Error ErrRemovalThroughNonDirectory =
    base::Error::New("refuse cache removal through non-directory");

namespace {

// 1 << 20 is 1,048,576 bytes; the buffers of this size are vectors, which keeps them off the
// stack.
constexpr std::size_t kCopyBuffer = 1 << 20;

// Creates `path` and its missing parents with mode 0700.
base::Error MakeDirs(const std::string& path) {
  // Starting at 1 skips the leading slash, so no empty prefix reaches mkdir. For "/a/b" the calls
  // are mkdir "/a" at position 2 and mkdir "/a/b" at the end.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::SystemError("mkdir " + prefix, errno);
    }
  }
  return {};
}

// Syncing the directory makes the renames in it durable; syncing a file does not cover the file's
// name.
base::Error FsyncBelow(const base::ConfinedDir& dir, const std::string& path) {
  base::Result<base::Fd> fd = dir.open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return base::SystemError("fsync " + path, errno);
  return fd->close();
}

struct Copied {
  std::int64_t length = 0;
  std::string md5;
};

// At most `limit` bytes of `body` into `fd`, digested on the way.
base::Result<Copied> CopyDigest(const base::ByteSource& body, int fd, std::int64_t limit) {
  std::vector<char> buffer(kCopyBuffer);
  base::Md5Hasher hasher;
  Copied copied;
  while (copied.length < limit) {
    // Asking for no more than the rest of the limit keeps the file from growing past it, however
    // long the body is.
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - copied.length, static_cast<std::int64_t>(buffer.size())));
    base::Result<std::size_t> got = body(buffer.data(), want);
    if (!got) return base::Fail(got.error());
    // Zero bytes from the source mean the end of the body.
    if (*got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    hasher.update(chunk);
    if (base::Error err = base::WriteAll(fd, chunk)) return base::Fail(err);
    copied.length += static_cast<std::int64_t>(*got);
  }
  copied.md5 = base::HexEncode(base::AsBytes(hasher.finish()));
  return copied;
}

}  // namespace

// --- Reader ---

Reader::~Reader() { (void)Close(); }

// Returns 0 at the end of the file and may return fewer bytes than asked for. A read interrupted
// by a signal is tried again.
base::Result<std::size_t> Reader::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(file_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::SystemError("read " + name_, errno));
  }
}

// pread leaves the file offset alone, so this does not disturb a sequence of Read calls.
base::Result<std::size_t> Reader::ReadAt(char* buffer, std::size_t size,
                                         std::int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(file_.get(), buffer, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::SystemError("read " + name_, errno));
  }
}

// Moves the offset from which Read and CopyTo go on.
base::Result<std::int64_t> Reader::Seek(std::int64_t offset, int whence) {
  off_t at = ::lseek(file_.get(), offset, whence);
  if (at < 0) return base::Fail(base::SystemError("seek " + name_, errno));
  return static_cast<std::int64_t>(at);
}

base::Result<struct stat> Reader::Stat() const {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return base::Fail(base::SystemError("stat " + name_, errno));
  return st;
}

// Starts at the current offset, not at the beginning. The view given to `sink` is good for that
// call only, since the next read overwrites the buffer.
base::Result<std::int64_t> Reader::CopyTo(const base::ByteSink& sink) {
  std::vector<char> buffer(kCopyBuffer);
  std::int64_t total = 0;
  for (;;) {
    base::Result<std::size_t> got = Read(buffer.data(), buffer.size());
    if (!got) return base::Fail(got.error());
    if (*got == 0) return total;
    if (base::Error err = sink(std::string_view(buffer.data(), *got))) return base::Fail(err);
    total += static_cast<std::int64_t>(*got);
  }
}

base::Error Reader::Close() {
  if (closed_) return close_result_;
  // Set before the work, so that the destructor after an explicit Close neither closes the file
  // nor drops the pin a second time.
  closed_ = true;
  close_result_ = file_.valid() ? file_.close() : base::SystemError("close " + name_, EINVAL);
  // The pin is dropped even when closing failed; otherwise the entry would stay pinned, and so
  // could not be removed, for the life of the store.
  store_->unpin(key_);
  return close_result_;
}

// --- Lease ---

Lease::~Lease() { (void)Close(); }

// The new reader has a pin of its own, so it stays usable after the lease is closed.
base::Result<std::unique_ptr<Reader>> Lease::Open() {
  std::lock_guard lease_lock(mu_);
  if (closed_) return base::Fail(ErrLeaseClosed);
  // The lease's mutex comes first and the store's second, the same order as in Close, where unpin
  // takes the store's. Reversing one of them could deadlock.
  std::lock_guard store_lock(store_->mu_);
  // The zero time is only a filler: with ignore_expiry true it is not compared.
  base::Result<Opened> opened = store_->openLocked(key_, base::Time(), true);
  if (!opened) return base::Fail(opened.error());
  return std::move(opened->reader);
}

base::Error Lease::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    closed_ = true;
    store_->unpin(key_);
  }
  return {};
}

// --- Store ---

bool Store::pinnedLocked(std::string_view key) const {
  auto it = pins_.find(key);
  return it != pins_.end() && it->second > 0;
}

// Pins are counted, not flagged, because several readers and leases can hold one key at once.
void Store::pinLocked(std::string_view key) {
  auto it = pins_.find(key);
  if (it == pins_.end()) it = pins_.emplace(std::string(key), 0).first;
  ++it->second;
}

// Takes the mutex itself, unlike pinLocked. With two readers on a key the count goes from 2 to 1
// at the first close, and the second close erases the element, so the map keeps only keys in use.
// An unknown key is ignored.
void Store::unpin(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = pins_.find(key);
  if (it == pins_.end()) return;
  if (--it->second <= 0) pins_.erase(it);
}

// Besides checking the configuration this creates the objects directory, so the operations that
// call it first also work on a root that does not exist yet.
base::Error Store::validate() const {
  if (config_.Root.empty() || config_.Root.front() != '/' || config_.TTL <= base::Duration{} ||
      config_.MaxSize <= 0) {
    return ErrConfigIncomplete;
  }
  return MakeDirs(config_.Root + "/" + std::string(kObjects));
}

base::Result<base::ConfinedDir> Store::root() const { return base::ConfinedDir::Open(config_.Root); }

// Reads the record of `key` and checks it, reporting a malformed key as a miss before a path is
// built from it.
base::Result<Metadata> Store::loadMetadata(const base::ConfinedDir& dir,
                                           std::string_view key) const {
  if (!validKey(key)) return base::Fail(ErrMiss);
  if (base::Error err = checkShard(dir, ShardOf(key))) return base::Fail(err);
  const std::string path = EntryPath(key, kMetadataSuffix);
  base::Result<struct stat> st = Lstat(dir, path);
  if (!st) return base::Fail(st.error());
  // The size is checked before the file is opened, so a large file or one that is not regular is
  // turned away without reading it.
  if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMetadataLimit)) {
    return base::Fail(ErrMetadataUnsafe);
  }
  base::Result<base::Fd> fd = dir.open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  // One byte more than the limit is requested, so a file that grew after the check shows up as
  // 65537 bytes instead of passing as a cut-off record.
  base::Result<std::string> text = base::ReadAll(fd->get(), kMetadataLimit + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMetadataLimit) return base::Fail(ErrMetadataOversized);
  return ParseMetadata(*text, key);
}

// Adds up the sizes stated in the records, not those of the data files. One unreadable record
// fails the whole count, because leaving it out would make the cache look emptier than it is. A
// missing objects directory counts as 0.
base::Result<std::int64_t> Store::usedLocked(const base::ConfinedDir& dir) const {
  base::Result<struct stat> st = Lstat(dir, kObjects);
  if (!st) {
    if (st.error().is(base::ErrNotExist)) return 0;
    return base::Fail(st.error());
  }
  if (!S_ISDIR(st->st_mode)) return base::Fail(ErrObjectsNotDirectory);
  base::Result<std::vector<std::string>> shards = ListSorted(dir, std::string(kObjects));
  if (!shards) return base::Fail(shards.error());
  std::int64_t used = 0;
  for (const std::string& shard : *shards) {
    // Other names are not shards and do not count towards the usage.
    if (!ShardName(shard)) continue;
    const std::string shard_path = ShardPath(shard);
    base::Result<struct stat> sst = Lstat(dir, shard_path);
    if (!sst) return base::Fail(sst.error());
    if (!S_ISDIR(sst->st_mode)) continue;
    base::Result<std::vector<std::string>> names = ListSorted(dir, shard_path);
    if (!names) return base::Fail(names.error());
    for (const std::string& name : *names) {
      std::optional<std::string> key = KeyOf(name, shard, kMetadataSuffix);
      if (!key) continue;
      base::Result<Metadata> record = loadMetadata(dir, *key);
      if (!record) return base::Fail(record.error());
      used += record->Size;
    }
  }
  return used;
}

// Works in three stages: checks and a reservation under the mutex, the copy without it, and
// publication under it again. `size` and `md5` are the caller's claims, and the body must match
// both before it becomes an entry.
base::Error Store::Put(std::string_view key, const base::ByteSource& body, std::int64_t size,
                       std::string_view md5, base::Time now) {
  std::unique_lock lock(mu_);
  if (base::Error err = validate()) return err;
  if (!validKey(key)) return ErrKeyInvalid;
  if (size < 0 || size > config_.MaxSize) return ErrLeafTooLarge;
  if (md5.size() != 32 || !base::HexDecode(md5)) return ErrMD5Invalid;
  // Sweeping before the capacity check lets expired entries make room for this one. A failed sweep
  // ends the Put.
  if (base::Error err = sweepLocked(base::Background(), now).second) return err;
  base::Result<base::ConfinedDir> dir = root();
  if (!dir) return dir.error();
  base::Result<Metadata> current = loadMetadata(*dir, key);
  // A pinned entry may be stored again only with the same size and MD5. If its record can't be
  // loaded, sameness can't be shown and the Put is refused.
  if (pinnedLocked(key) && (!current || current->Size != size || current->MD5 != md5)) {
    return ErrActiveEntry;
  }
  base::Result<std::int64_t> usage = usedLocked(*dir);
  if (!usage) return usage.error();
  // Fills still copying have no record yet, so their reserved bytes are added here; without this,
  // parallel fills could together exceed the limit.
  for (const auto& [name, fill] : fills_) *usage += fill.bytes;
  // The entry being replaced gives its bytes back. With MaxSize 100, 60 stored, 20 reserved and an
  // old size of 10, usage is 70, so a size of 30 fits and 31 does not.
  if (current) *usage -= current->Size;
  // The first test keeps the subtraction from going negative, and subtracting instead of adding
  // `size` avoids overflow.
  if (*usage > config_.MaxSize || size > config_.MaxSize - *usage) return ErrCapacity;
  if (base::Error err = storage::RequireSpace(config_.Root, size, options_.stat_fs)) return err;

  const std::string shard = ShardOf(key);
  const std::string shard_path = ShardPath(shard);
  // An existing shard directory is the normal case; checkShard then looks at what stands under
  // that name.
  if (base::Error err = dir->mkdir(shard_path, 0700); err && !err.is(base::ErrExist)) return err;
  if (base::Error err = checkShard(*dir, shard)) return err;
  // The temporary file lies in the entry's own shard, so publishing is a rename within one
  // directory.
  base::Result<storage::TempFile> temp =
      storage::CreateTemp(*dir, shard_path + "/" + std::string(kLeafTempPrefix), options_.random);
  if (!temp) return temp.error();
  if (::fchmod(temp->file.get(), 0600) != 0) {
    base::Error err = base::SystemError("chmod " + temp->name, errno);
    (void)temp->file.close();
    (void)dir->unlink(temp->name);
    return err;
  }
  // From here until the erase below, other calls to Put count these bytes as used.
  fills_[temp->name] = Reservation{size};
  lock.unlock();

  // The copy runs without the store: other lookups and fills go on.
  base::Error failure;
  // The extra byte reveals a body that is too long: with size 3 and a body of 10 bytes the copy
  // stops at 4, and 4 differs from 3.
  base::Result<Copied> copied = CopyDigest(body, temp->file.get(), size + 1);
  if (!copied) {
    failure = copied.error();
  } else if (copied->length != size) {
    failure = base::Errorf("public share cache size mismatch: got {} want {}", copied->length, size);
  } else if (copied->md5 != md5) {
    // The data is synced before the rename, so that the final name does not come to stand for
    // content that has not reached the disk.
    failure = ErrMD5Mismatch;
  } else if (::fsync(temp->file.get()) != 0) {
    failure = base::SystemError("fsync " + temp->name, errno);
  }
  // Closed on success and failure alike. A close error counts, but does not hide an earlier
  // failure.
  base::Error closed = temp->file.close();
  if (!failure) failure = closed;

  lock.lock();
  // Erased before the failure check, so that a failed fill does not keep its bytes reserved.
  fills_.erase(temp->name);
  if (failure) {
    (void)dir->unlink(temp->name);
    return failure;
  }
  // Both times come from the `now` passed in, so the time spent copying counts against the entry's
  // lifetime.
  Metadata record{std::string(kMetadataSchema), std::string(key), size, std::string(md5), now,
                  now.add(config_.TTL)};
  return publishLocked(*dir, record.Key, temp->name, record);
}

// Takes over the temporary file: each way out has either renamed it or tried to unlink it.
base::Error Store::publishLocked(const base::ConfinedDir& dir, const std::string& key,
                                 const std::string& temp, const Metadata& record) {
  const std::string data = EntryPath(key, kDataSuffix);
  // Asked again because the mutex was free during the copy, so the answer Put got earlier may be
  // out of date.
  const bool pinned = pinnedLocked(key);
  if (pinned) {
    // Pinned while the body was copied: its data stays, so the content
    // must be the same.
    base::Result<Metadata> current = loadMetadata(dir, key);
    (void)dir.unlink(temp);
    // When the content is the same, the existing data file is kept and only the record is written
    // anew, which gives the entry a later expiry.
    if (!current || current->Size != record.Size || current->MD5 != record.MD5) {
      return ErrActiveEntry;
    }
  } else if (base::Error err = dir.rename(temp, data)) {
    (void)dir.unlink(temp);
    return err;
  }
  // The record follows the data, so for a new key an interruption between the two leaves data
  // without a record, which lookups treat as a miss.
  if (base::Error err = atomicMetadata(dir, EntryPath(key, kMetadataSuffix), record,
                                       options_.random)) {
    // Data just renamed into place is useless without its record. Pinned data was there before
    // this call and is left alone.
    if (!pinned) (void)dir.unlink(data);
    return err;
  }
  return FsyncBelow(dir, ShardPath(ShardOf(key)));
}

base::Result<Opened> Store::Open(std::string_view key, base::Time now) {
  std::lock_guard lock(mu_);
  return openLocked(key, now, false);
}

// Looks an entry up and pins it. A record that can't be loaded, an expired one, or a data file
// that does not fit its record is a miss, and the entry is removed on the way unless it is pinned.
base::Result<Opened> Store::openLocked(std::string_view key, base::Time now, bool ignore_expiry) {
  if (base::Error err = validate()) return base::Fail(err);
  if (!validKey(key)) return base::Fail(ErrMiss);
  base::Result<base::ConfinedDir> dir = root();
  if (!dir) return base::Fail(dir.error());
  // A failure to remove the entry is joined to ErrMiss, so the caller learns of both.
  auto miss = [&] { return base::Fail(base::Error::Join({ErrMiss, removeLocked(key).second})); };
  base::Result<Metadata> record = loadMetadata(*dir, key);
  // The expiry instant itself is already too late: an entry that expires at 09:00:00 is a miss at
  // 09:00:00.
  if (!record || (!ignore_expiry && !(now < record->ExpiresAt))) return miss();
  if (base::Error err = checkShard(*dir, ShardOf(key))) return base::Fail(err);
  const std::string path = EntryPath(key, kDataSuffix);
  base::Result<struct stat> seen = Lstat(*dir, path);
  if (!seen) return base::Fail(base::Error::Join({ErrMiss, seen.error()}));
  if (!S_ISREG(seen->st_mode)) return base::Fail(ErrDataNotRegular);
  base::Result<base::Fd> file = dir->open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return miss();
  struct stat st {};
  // Device and inode must be those Lstat saw, which catches a file swapped between the check and
  // the open; the size must be the one recorded.
  if (::fstat(file->get(), &st) != 0 || st.st_size != record->Size || st.st_dev != seen->st_dev ||
      st.st_ino != seen->st_ino) {
    (void)file->close();
    return miss();
  }
  // The pin comes before the Reader exists, because the Reader's destructor gives one back.
  pinLocked(key);
  Opened opened;
  opened.reader.reset(
      new Reader(this, std::string(key), std::move(*file), config_.Root + "/" + path));
  opened.size = record->Size;
  return opened;
}

// Opens the entry to run the full set of checks, then keeps a pin without keeping the file open.
base::Result<Pinned> Store::Pin(std::string_view key, base::Time now) {
  std::unique_lock lock(mu_);
  base::Result<Opened> opened = openLocked(key, now, false);
  if (!opened) return base::Fail(opened.error());
  // The count is now one higher for the reader and one for the lease. Taking the second before the
  // reader closes leaves no moment in which the entry could be removed.
  pinLocked(key);
  // Close calls unpin, which locks this mutex; it is not recursive, so it must be free by then.
  lock.unlock();
  if (base::Error err = opened->reader->Close()) {
    // The reader has already dropped its own pin, so this gives back the one meant for the lease.
    unpin(key);
    return base::Fail(err);
  }
  Pinned pinned;
  pinned.lease.reset(new Lease(this, std::string(key)));
  pinned.size = opened->size;
  return pinned;
}

// A pinned key gives an empty outcome without an error, so callers need not check for pins first.
storage::SweepOutcome Store::removeLocked(std::string_view key) {
  if (pinnedLocked(key)) return {};
  base::Result<base::ConfinedDir> dir = root();
  if (!dir) return {{}, dir.error()};
  return removeEntryLocked(*dir, key);
}

storage::SweepOutcome Store::removeEntryLocked(const base::ConfinedDir& dir, std::string_view key) {
  if (pinnedLocked(key)) return {};
  if (!validKey(key)) return {{}, ErrMiss};
  // Both directories above the files must be real ones, so that nothing is deleted through a link.
  // If either is missing there is nothing to remove, which is a success.
  for (const std::string& path : {std::string(kObjects), ShardPath(ShardOf(key))}) {
    base::Result<struct stat> st = Lstat(dir, path);
    if (!st) {
      if (st.error().is(base::ErrNotExist)) return {};
      return {{}, st.error()};
    }
    if (!S_ISDIR(st->st_mode)) return {{}, ErrRemovalThroughNonDirectory};
  }
  storage::SweepResult total;
  // Data goes first. If removing the record then fails, the outcome still reports what was
  // removed, and a later lookup finds no data and misses.
  base::Result<storage::SweepResult> data = storage::RemoveRegular(dir, EntryPath(key, kDataSuffix));
  if (!data) return {total, data.error()};
  total.Add(*data);
  base::Result<storage::SweepResult> meta =
      storage::RemoveRegular(dir, EntryPath(key, kMetadataSuffix));
  if (!meta) return {total, meta.error()};
  total.Add(*meta);
  // Assigned, not added, so that the two files of one key are reported as a single entry.
  total.Entries = 1;
  return {total, {}};
}

storage::SweepOutcome Store::Sweep(const base::Context& ctx, base::Time now) {
  // Does not wait for the mutex. A Put that is copying its body does not hold it, so a sweep can
  // run during the copy.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {{}, ErrBusy};
  return sweepLocked(ctx, now);
}

std::pair<std::int64_t, base::Error> Store::Flush(base::Time now) {
  std::lock_guard lock(mu_);
  if (base::Error err = validate()) return {0, err};
  // The background context is used because Flush takes none from its caller. Entries removed
  // before a failure are still returned beside the error.
  storage::SweepOutcome swept = sweepLocked(base::Background(), now);
  return {swept.first.Entries, swept.second};
}

}  // namespace torvex::publicshares::cache
