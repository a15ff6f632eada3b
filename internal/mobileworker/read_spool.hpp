// The download spool of READ_OBJECT: the whole object is written to disk
// first, so its size and digest are checked before any response byte goes
// out. The spools of every mobile process share one pool directory under a
// byte budget; each download is a job directory its process keeps locked,
// and the pool is swept of finished and abandoned jobs whenever a download
// starts or ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "public-shares/storage/owner.hpp"

namespace torvex::mobileworker {

inline constexpr std::string_view kReadPoolName = "torvex-mobile-reads-v1";
inline constexpr std::string_view kReadJobPrefix = "read-";

// The free-space test of a path for a byte count.
using SpaceCheck = std::function<base::Error(const std::string& path, std::int64_t bytes)>;

class readSpool {
 public:
  // `root` empty: $TMPDIR, or /tmp. `max_bytes` 0: no budget; negative:
  // every reservation refused. `check_space` unset: RequireSpace.
  readSpool(std::string root, std::int64_t max_bytes, SpaceCheck check_space = {});
  readSpool(const readSpool&) = delete;
  readSpool& operator=(const readSpool&) = delete;
  ~readSpool();

  // Reserves `size` bytes in the pool and opens the job's payload file.
  // ErrReadStorage, wrapping the cause, on every failure.
  [[nodiscard]] base::Error reserve(const base::Context& ctx, std::int64_t size);

  // Closes the payload file and ends the job; nothing without one.
  base::Error Close();

  // The payload file, open for reading and writing; -1 before reserve.
  [[nodiscard]] int fd() const { return file_.get(); }

 private:
  base::Error allocate(const base::Context& ctx, std::int64_t size);

  std::string root_;
  std::int64_t max_bytes_;
  SpaceCheck check_space_;
  base::Fd file_;
  std::function<base::Error()> release_;
};

// The destination READ_OBJECT hands to the reader: at most `remaining`
// bytes reach `dst`; the first error is kept and answered again.
class readBoundWriter {
 public:
  readBoundWriter(base::ByteSink dst, std::int64_t remaining)
      : dst_(std::move(dst)), remaining_(remaining) {}

  // ErrReadLimit for a write that would pass the bound; it stores nothing.
  base::Error Write(std::string_view bytes);
  [[nodiscard]] base::ByteSink sink() {
    return [this](std::string_view bytes) { return Write(bytes); };
  }
  [[nodiscard]] const base::Error& err() const { return err_; }
  [[nodiscard]] std::int64_t written() const { return written_; }

 private:
  base::ByteSink dst_;
  std::int64_t remaining_;
  std::int64_t written_ = 0;
  base::Error err_;
};

// Takes the pool's ownership lock, retrying a busy one every 10 ms for 5 s.
base::Result<publicshares::storage::Owner> ownReadPool(const base::Context& ctx,
                                                       const std::string& pool);

// Removes the stale jobs of the pool, whose lock the caller holds, and
// answers the bytes the active ones reserve.
base::Result<std::int64_t> sweepReadPool(const base::Context& ctx,
                                         const publicshares::storage::Owner& pool);

// One job: its reservation when active, none when stale (its files are
// then removed, the caller removes the directory).
base::Result<std::optional<std::int64_t>> inspectReadJob(const std::string& job);

}  // namespace torvex::mobileworker
