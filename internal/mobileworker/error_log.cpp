/*
 * Keeps a bounded diagnostic log that may lose a line but never fails its caller. Ledger::LogError
 * formats the line, creates the directory and takes the log's lock for a limited time; under it
 * appendDiagnosticLog checks the entry, rotates if the line would not fit, and appends. The size
 * check and the renames act on paths in several steps, so they rely on that lock to keep writers
 * apart.
 */
#include "internal/mobileworker/error_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::mobileworker {
namespace {

constexpr auto kLockWait = std::chrono::milliseconds(250);

// The entry at `path` without following a link: false when there is none.
base::Result<bool> Examine(const std::string& path, struct stat& st) {
  // lstat reports a link itself, even a dangling one, so callers see it as an existing entry that
  // is not a regular file. `st` is filled only when the result is true.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("lstat " + path, errno));
}

// Reads errno, so it must be given the result of the call directly, with nothing between that
// could change it.
base::Error UnlessMissing(int rc, std::string_view what, const std::string& path) {
  if (rc == 0 || errno == ENOENT) return {};
  return base::SystemError(std::string(what) + " " + path, errno);
}

base::Error Rotate(const std::string& log) {
  // Goes from the oldest down so that no file is overwritten before it has moved: .2 becomes .3,
  // .1 becomes .2, then the log becomes .1. The former .3 is dropped, and gaps in the sequence are
  // skipped.
  for (int n = kErrorLogGenerations; n >= 1; --n) {
    const std::string target = log + "." + std::to_string(n);
    const std::string source = n == 1 ? log : log + "." + std::to_string(n - 1);
    for (const std::string* entry : {&target, &source}) {
      struct stat st {};
      base::Result<bool> exists = Examine(*entry, st);
      if (!exists) return exists.error();
      if (*exists && !S_ISREG(st.st_mode)) return base::Error::New("unsafe diagnostic archive");
    }
    if (base::Error err = UnlessMissing(::unlink(target.c_str()), "remove", target)) return err;
    if (base::Error err =
            UnlessMissing(::rename(source.c_str(), target.c_str()), "rename", source)) {
      return err;
    }
  }
  return {};
}

base::Error AppendLine(const std::string& log, std::string_view line) {
  // O_NOFOLLOW holds even if the entry changed since it was examined;
  // O_NONBLOCK keeps a planted FIFO from stalling the writer.
  base::Result<base::Fd> fd =
      base::OpenFile(log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return fd.error();
  struct stat st {};
  base::Error err;
  // Checks the file actually opened, which may differ from the entry examined by path earlier.
  if (::fstat(fd->get(), &st) != 0) {
    err = base::SystemError("fstat " + log, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Error::New("unsafe diagnostic log");
  } else {
    err = base::WriteAll(fd->get(), line);
  }
  // The close runs after a failed write too, and its own error is reported as well.
  return base::Error::Join({err, fd->close()});
}

}  // namespace

std::string sanitizeLogField(std::string_view text) {
  // Cut first, then cleaned: each replacement is one byte for one, so the limit still holds.
  std::string out(text.substr(0, std::min(text.size(), kLogFieldMaxBytes)));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return out;
}

std::string diagnosticLogLine(base::Time at, std::string_view request_id,
                              std::string_view client_id, std::string_view operation,
                              std::string_view cause) {
  return base::FormatRFC3339(at) + "\trequest_id=" + sanitizeLogField(request_id) +
         "\tclient_id=" + sanitizeLogField(client_id) + "\top=" + sanitizeLogField(operation) +
         "\tcause=" + sanitizeLogField(cause) + "\n";
}

base::Error trimDiagnosticLog(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::SystemError("fstat " + path, errno);
  const off_t size = st.st_size;
  const off_t start = std::max<off_t>(0, size - static_cast<off_t>(kErrorLogMaxBytes));
  if (::lseek(fd->get(), start, SEEK_SET) < 0) return base::SystemError("seek " + path, errno);
  base::Result<std::string> tail = base::ReadAll(fd->get(), kErrorLogMaxBytes);
  if (!tail) return tail.error();
  const std::size_t first_break = tail->find('\n');
  // The tail usually starts inside a line, so everything through its first line feed is dropped. A
  // tail without any line feed leaves an empty log.
  const std::string kept =
      first_break == std::string::npos ? std::string() : tail->substr(first_break + 1);
  if (base::Error err = fd->close()) return err;
  durable::ReplaceOptions options;
  options.temp_prefix = ".errors-log-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(path, kept, options);
}

base::Error appendDiagnosticLog(const std::string& dir, std::string_view line) {
  const std::string log = base::JoinPath(dir, kErrorLogName);
  struct stat st {};
  base::Result<bool> exists = Examine(log, st);
  if (!exists) return exists.error();
  if (*exists && !S_ISREG(st.st_mode)) return base::Error::New("unsafe diagnostic log");
  // The bound itself is allowed: 4,194,200 bytes plus a line of 104 make exactly 4,194,304 and are
  // appended, while a line of 105 rotates first.
  if (*exists && static_cast<std::size_t>(st.st_size) + line.size() > kErrorLogMaxBytes) {
    // A log already too large is trimmed before it becomes .1, so no oversized file enters the
    // archive.
    if (static_cast<std::size_t>(st.st_size) > kErrorLogMaxBytes) {
      if (base::Error err = trimDiagnosticLog(log)) return err;
    }
    if (base::Error err = Rotate(log)) return err;
  }
  return AppendLine(log, line);
}

void Ledger::LogError(std::string_view request_id, std::string_view client_id,
                      std::string_view operation, std::string_view cause) const {
  // Built before waiting for the lock, so the time is that of the failure and not of the write.
  const std::string line =
      diagnosticLogLine(base::Clock::SystemNow(), request_id, client_id, operation, cause);
  // Every failure here is swallowed: without the directory, or without the lock within kLockWait,
  // the line is lost and the request goes on.
  if (durable::MkdirAll(Dir, 0700)) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLockWait);
  (void)repoworker::WithFileLockContext(ctx, base::JoinPath(Dir, kErrorLogLockName),
                                        [&] { return appendDiagnosticLog(Dir, line); });
  cancel();
}

}  // namespace torvex::mobileworker
