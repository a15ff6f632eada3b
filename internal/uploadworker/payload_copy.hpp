// The reaper's own copy of an upload. The intake's files belong to the link
// web program's account, which can still write them while a pass works; so
// the pass reads the intake's payload once, into a file of a directory only
// the state account can write, and verifies, scans, commits or keeps as
// rejected that copy alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "public-shares/intake/record.hpp"

namespace torvex::uploadworker {

// <directory of the trash root>/upload-reap: beside the rejection storage,
// so that a rejected copy is moved there rather than copied again.
[[nodiscard]] std::string reapWorkRoot(std::string_view trash_root);

// The work directory, made 0700 when missing and opened without following
// a link; it must belong to this process's user, and loses any group or
// other permission it was given.
[[nodiscard]] base::Result<base::Fd> openReapWorkRoot(const std::string& path);

// Reads `fd` from its start until its end or `limit` bytes, handing each
// chunk to `sink`; how many bytes it read.
[[nodiscard]] base::Result<std::int64_t> readFromStart(
    int fd, std::int64_t limit, const std::function<base::Error(std::string_view)>& sink);

// Whether `size` bytes that `hasher` took are the record's payload.
[[nodiscard]] bool isRecordedPayload(std::int64_t size, base::Sha256Hasher& hasher,
                                     const publicshares::intake::Record& record);

class PayloadCopy {
 public:
  // Copies `source` from its start into <work>/<upload id>, at most one
  // byte more than the record's size, hashing what it writes: a copy whose
  // size or SHA-256 is not the record's is errDigestMismatch. The record's
  // size is the link web account's word, so nothing is copied unless it is
  // not negative, is the size of `source` itself, and passes `capacity` for the
  // work directory (errWorkSpace when it does not). A leftover of a pass
  // killed while it held the same claim is removed first.
  [[nodiscard]] static base::Result<PayloadCopy> Take(const base::Context& ctx, base::Fd work,
                                                      int source,
                                                      const publicshares::intake::Record& record,
                                                      const repoworker::CapacityChecker& capacity);

  PayloadCopy(PayloadCopy&& other) noexcept
      : work_(std::move(other.work_)),
        file_(std::move(other.file_)),
        name_(std::exchange(other.name_, {})) {}
  PayloadCopy& operator=(PayloadCopy&&) = delete;
  PayloadCopy(const PayloadCopy&) = delete;
  PayloadCopy& operator=(const PayloadCopy&) = delete;
  // Removes the copy unless it was moved.
  ~PayloadCopy();

  // The copy, open read-only: what the scanner and svnmucc read.
  [[nodiscard]] int fd() const { return file_.get(); }
  // Syncs the copy and renames it to <dir>/<name>; false, the copy left in
  // place, when `dir` is on another file system.
  [[nodiscard]] base::Result<bool> MoveInto(int dir, const std::string& name);

 private:
  PayloadCopy(base::Fd work, base::Fd file, std::string name)
      : work_(std::move(work)), file_(std::move(file)), name_(std::move(name)) {}

  base::Fd work_;
  base::Fd file_;
  std::string name_;  // empty once moved
};

}  // namespace torvex::uploadworker
