/*
 * Keeps a first-come line of generations for each logical path, stored as one JSON record file per
 * path under Root. Each operation takes the one queue lock and loads the record, and a change is
 * written back by replacing or removing the file before the lock is given up. A missing file means
 * the path is free, so the first Claim creates it and the last holder's Release removes it. Calls
 * for different paths still wait for each other, since they share the lock.
 */
#include "internal/whaleworker/path_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/whaleworker/journal.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

// 1 << 20 is 1,048,576 bytes, the limit handed to ReadRecordFile for one record.
constexpr std::size_t kQueueRecordLimit = 1 << 20;

const base::Error ErrQueueRootRelative = base::Error::New("Vadir queue root must be absolute");
const base::Error ErrInvalidQueue = base::Error::New("invalid Vadir path queue");

// A missing file is a success with an empty optional, so callers test the Result for failure first
// and then the optional for a free path.
base::Result<std::optional<QueueRecord>> load(const std::string& path, const v1::Identity& id) {
  base::Result<std::string> text = base::ReadRecordFile(path, kQueueRecordLimit);
  if (!text) {
    if (text.error().is(base::ErrNotExist)) return std::optional<QueueRecord>();
    return base::Fail(text.error());
  }
  QueueRecord record;
  if (base::Error err = base::json::Decode(*text, record, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  // The file name is only a hash, so the record has to name its own repository and path; one
  // copied under another path's name fails here. An empty Holder is refused too, because a path
  // without a holder has no file.
  if (record.Schema != kGenerationSchema || record.LogicalRepoID != id.logical_repo_id ||
      record.LogicalPath != id.logical_path || record.Holder.empty()) {
    return base::Fail(ErrInvalidQueue);
  }
  return std::optional<QueueRecord>(std::move(record));
}

base::Error save(const std::string& path, const QueueRecord& record) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text.error();
  durable::ReplaceOptions options;
  options.temp_prefix = ".queue-";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(path, *text + "\n", options);
}

base::Error removeRecord(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + path, errno);
  }
  return {};
}

}  // namespace

// The NUL keeps the two parts apart: without it, repository "ab" with path "c" and repository "a"
// with path "bc" would share one file. Hashing also turns a path with slashes into a flat file
// name.
std::string PathQueue::RecordPath(const v1::Identity& id) const {
  std::string key = id.logical_repo_id;
  key.push_back('\0');
  key += id.logical_path;
  return base::JoinPath(Root, base::Sha256Hex(key) + ".json");
}

base::Result<std::int64_t> PathQueue::Claim(const v1::Identity& id) const {
  if (!base::IsAbsolute(Root)) return base::Fail(ErrQueueRootRelative);
  if (base::Error err = v1::ValidateIdentity(id)) return base::Fail(err);
  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);
  std::int64_t position = 0;
  const std::string path = RecordPath(id);
  base::Error err = repoworker::WithFileLock(base::JoinPath(Root, kQueueLock), [&]() -> base::Error {
    base::Result<std::optional<QueueRecord>> stored = load(path, id);
    if (!stored) return stored.error();
    if (!*stored) {
      QueueRecord fresh{std::string(kGenerationSchema), id.logical_repo_id, id.logical_path,
                        id.generation_id, {}, base::FormatRFC3339(Now ? Now() : base::Clock::SystemNow())};
      return save(path, fresh);
    }
    QueueRecord& record = **stored;
    // A repeated claim by the holder writes nothing, so HolderSince keeps its value and position
    // stays 0.
    if (record.Holder == id.generation_id) return {};
    auto it = std::find(record.Waiting.begin(), record.Waiting.end(), id.generation_id);
    if (it != record.Waiting.end()) {
      // With Waiting [b, c], b is at index 0 and gets 1, and c gets 2; 0 is kept for the holder.
      position = (it - record.Waiting.begin()) + 1;
      return {};
    }
    record.Waiting.push_back(id.generation_id);
    position = static_cast<std::int64_t>(record.Waiting.size());
    return save(path, record);
  });
  if (err) return base::Fail(err);
  return position;
}

base::Error PathQueue::Release(const v1::Identity& id) const {
  if (!base::IsAbsolute(Root)) return ErrQueueRootRelative;
  const std::string path = RecordPath(id);
  return repoworker::WithFileLock(base::JoinPath(Root, kQueueLock), [&]() -> base::Error {
    base::Result<std::optional<QueueRecord>> stored = load(path, id);
    if (!stored) return stored.error();
    if (!*stored) return {};
    QueueRecord& record = **stored;
    if (record.Holder == id.generation_id) {
      if (record.Waiting.empty()) return removeRecord(path);
      // With Holder a and Waiting [b, c], this leaves Holder b and Waiting [c]. HolderSince
      // restarts, or b would be judged idle from the time a took the path.
      record.Holder = record.Waiting.front();
      record.Waiting.erase(record.Waiting.begin());
      record.HolderSince = base::FormatRFC3339(Now ? Now() : base::Clock::SystemNow());
      return save(path, record);
    }
    if (std::find(record.Waiting.begin(), record.Waiting.end(), id.generation_id) !=
        record.Waiting.end()) {
      return base::Error::New("only the Vadir path holder can release it");
    }
    // A generation the record does not mention is no error, so cleanup can be repeated.
    return {};
  });
}

// Works in two lock sections: the first takes out a waiter, then Release deals with a holder. A
// waiter just removed is no longer in the record, so Release does nothing for it instead of
// returning its waiter error.
base::Error PathQueue::Withdraw(const v1::Identity& id) const {
  if (!base::IsAbsolute(Root)) return ErrQueueRootRelative;
  const std::string path = RecordPath(id);
  base::Error err = repoworker::WithFileLock(base::JoinPath(Root, kQueueLock), [&]() -> base::Error {
    base::Result<std::optional<QueueRecord>> stored = load(path, id);
    if (!stored) return stored.error();
    if (!*stored) return {};
    QueueRecord& record = **stored;
    auto it = std::find(record.Waiting.begin(), record.Waiting.end(), id.generation_id);
    if (it == record.Waiting.end()) return {};
    record.Waiting.erase(it);
    return save(path, record);
  });
  if (err) return err;
  return Release(id);
}

base::Result<std::optional<QueueRecord>> PathQueue::Peek(const v1::Identity& id) const {
  if (!base::IsAbsolute(Root)) return base::Fail(ErrQueueRootRelative);
  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);
  std::optional<QueueRecord> out;
  const std::string path = RecordPath(id);
  base::Error err = repoworker::WithFileLock(base::JoinPath(Root, kQueueLock), [&]() -> base::Error {
    base::Result<std::optional<QueueRecord>> stored = load(path, id);
    if (!stored) return stored.error();
    // The caller gets a snapshot; the queue may change as soon as the lock is released.
    out = std::move(*stored);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace torvex::whaleworker
