// The link service's private leaf cache: shared files fetched from the
// authority, kept on disk under a root this one process owns.
//
// The file tree is the only state; pins (readers and bundle leases in use)
// live in memory. The store mutex covers checks, lookups, removals and the
// final rename, never the copy of a body: a fill reserves its bytes and its
// temporary name under the mutex, copies without it, and takes it again to
// publish, so one slow fill does not hold up other downloads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bufio.hpp"
#include "base/confined_dir.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "public-shares/cache/metadata.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/storage/sweep_result.hpp"

namespace torvex::publicshares::cache {

extern const base::Error ErrMiss;  // "public share cache miss"

extern const base::Error ErrConfigIncomplete;  // "public share cache configuration is incomplete"
extern const base::Error ErrKeyInvalid;        // "public share cache key is invalid"
extern const base::Error ErrLeafTooLarge;      // "public share leaf exceeds cache limit"
extern const base::Error ErrMD5Invalid;        // "public share cache md5 is invalid"
extern const base::Error ErrActiveEntry;  // "cannot replace an actively used cache entry with different content"
extern const base::Error ErrCapacity;           // "public share cache capacity exceeded"
extern const base::Error ErrMD5Mismatch;        // "public share cache md5 mismatch"
extern const base::Error ErrNotRealDirectory;   // "cache path is not a real directory"
extern const base::Error ErrMetadataUnsafe;     // "unsafe or oversized cache metadata"
extern const base::Error ErrMetadataOversized;  // "oversized cache metadata"
extern const base::Error ErrDataNotRegular;     // "cache data is not a regular file"
extern const base::Error ErrLeaseClosed;        // "cache lease is closed"
extern const base::Error ErrBusy;               // "cache maintenance busy: active store operation"
extern const base::Error ErrObjectsNotDirectory;  // "cache objects is not a real directory"
extern const base::Error ErrSymlink;              // "symlink in cache objects"
extern const base::Error ErrRemovalThroughNonDirectory;  // "refuse cache removal through non-directory"

struct Config {
  std::string Root;          // absolute
  base::Duration TTL{};      // lifetime of a stored entry
  std::int64_t MaxSize = 0;  // capacity in bytes
};

class Store;

// An open data file of one entry; it pins the key until closed.
class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Closes when the caller has not.
  ~Reader();

  [[nodiscard]] int fd() const { return file_.get(); }
  [[nodiscard]] const std::string& Name() const { return name_; }
  base::Result<std::size_t> Read(char* buffer, std::size_t size);
  base::Result<std::size_t> ReadAt(char* buffer, std::size_t size, std::int64_t offset) const;
  // lseek(2): the new offset.
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence);
  [[nodiscard]] base::Result<struct stat> Stat() const;
  // The rest of the file into `sink`, in large reads; the bytes copied.
  base::Result<std::int64_t> CopyTo(const base::ByteSink& sink);
  // The first call closes the file and drops the pin; every call returns
  // the first one's result.
  base::Error Close();

 private:
  friend class Store;
  Reader(Store* store, std::string key, base::Fd file, std::string name)
      : store_(store), key_(std::move(key)), file_(std::move(file)), name_(std::move(name)) {}

  Store* store_;
  std::string key_;
  base::Fd file_;
  std::string name_;
  bool closed_ = false;
  base::Error close_result_;
};

// A pin on one entry for as long as a bundle needs it; it opens even after
// the entry expired.
class Lease {
 public:
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  base::Result<std::unique_ptr<Reader>> Open();
  // Drops the pin once; always succeeds.
  base::Error Close();

 private:
  friend class Store;
  Lease(Store* store, std::string key) : store_(store), key_(std::move(key)) {}

  Store* store_;
  std::string key_;
  std::mutex mu_;  // guards closed_; taken before the store's
  bool closed_ = false;
};

struct Opened {
  std::unique_ptr<Reader> reader;
  std::int64_t size = 0;
};

struct Pinned {
  std::unique_ptr<Lease> lease;
  std::int64_t size = 0;
};

// Test seams.
struct StoreOptions {
  storage::StatFS stat_fs = storage::SystemStatFS;
  base::RandomSource random = base::RandomBytes;
};

// One per process; every Reader and Lease it hands out must end before it.
class Store {
 public:
  explicit Store(Config config, StoreOptions options = {})
      : config_(std::move(config)), options_(std::move(options)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const Config& config() const { return config_; }

  // Copies `size` bytes of `body` in as the entry of `key`.
  base::Error Put(std::string_view key, const base::ByteSource& body, std::int64_t size,
                  std::string_view md5, base::Time now);
  base::Result<Opened> Open(std::string_view key, base::Time now);
  base::Result<Pinned> Pin(std::string_view key, base::Time now);
  // Removes expired, orphaned and half-written files; skipped with ErrBusy
  // while another operation holds the store.
  storage::SweepOutcome Sweep(const base::Context& ctx, base::Time now);
  // Waits for the store, then sweeps: the number of entries removed and
  // the sweep's failures.
  std::pair<std::int64_t, base::Error> Flush(base::Time now);

 private:
  friend class Reader;
  friend class Lease;

  // A fill between its checks and its publication.
  struct Reservation {
    std::int64_t bytes = 0;
  };

  base::Error validate() const;
  base::Result<base::ConfinedDir> root() const;
  base::Result<Metadata> loadMetadata(const base::ConfinedDir& dir, std::string_view key) const;
  base::Result<std::int64_t> usedLocked(const base::ConfinedDir& dir) const;
  base::Result<Opened> openLocked(std::string_view key, base::Time now, bool ignore_expiry);
  storage::SweepOutcome removeLocked(std::string_view key);
  storage::SweepOutcome removeEntryLocked(const base::ConfinedDir& dir, std::string_view key);
  void sweepShard(const base::Context& ctx, const base::ConfinedDir& dir, const std::string& shard,
                  base::Time now, storage::SweepResult& total, std::vector<base::Error>& errors);
  storage::SweepOutcome sweepLocked(const base::Context& ctx, base::Time now);
  base::Error publishLocked(const base::ConfinedDir& dir, const std::string& key,
                            const std::string& temp, const Metadata& record);
  [[nodiscard]] bool pinnedLocked(std::string_view key) const;
  void pinLocked(std::string_view key);
  void unpin(std::string_view key);

  Config config_;
  StoreOptions options_;
  std::mutex mu_;  // guards the files below the root, pins_ and fills_
  std::map<std::string, std::int64_t, std::less<>> pins_;
  // Fills in progress by their temporary file's path below the root.
  std::map<std::string, Reservation, std::less<>> fills_;
};

}  // namespace torvex::publicshares::cache
