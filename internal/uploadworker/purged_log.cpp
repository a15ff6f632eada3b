/*
 * Keeps the list of purged items as a log with one JSON object per line, in a file below the trash
 * root. Purges append to it, readers get the items still within WaitingRoomTTL, and compaction
 * writes a new file without the expired lines and renames it over the log. An append must not
 * overlap a compaction, since a line added to the old file after it was read would be lost with
 * the rename.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/uploadworker/index.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::uploadworker {

namespace {

constexpr std::string_view kCompactionPrefix = ".purged-log-";
const base::Error errLongLine = base::Error::New("purged log line exceeds 1 MiB");

// Calls `line` with every line of the file (without its line feed; a last
// line without one included). A line over the limit fails the read.
base::Error forEachLine(int fd, const std::function<base::Error(std::string_view)>& line) {
  // Holds the start of a line that a 64 KiB read cut in two.
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("read purged log", errno);
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (;;) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        // Checked before the line's end is found, so a file without line feeds cannot fill the
        // memory.
        if (pending.size() > kPurgedLineLimit) return errLongLine;
        break;
      }
      pending.append(chunk.substr(0, nl));
      if (pending.size() > kPurgedLineLimit) return errLongLine;
      if (base::Error err = line(pending)) return err;
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) return line(pending);
  return {};
}

// Whether a line names an item purged more than 48 hours before `now`.
bool stale(std::string_view line, base::Time now) {
  // A line that does not parse, or has no time, is not stale: compaction keeps it although
  // readPurgedLog leaves it out. An age of exactly the limit is not stale either.
  base::Result<PurgedItem> item = parsePurgedLine(line);
  return item && !item->PurgedAt.is_zero() && now.sub(item->PurgedAt) > WaitingRoomTTL;
}

base::Result<base::Fd> openLog(const base::ConfinedDir& root) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has this name.
  return root.open(kPurgedLog, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

}  // namespace

base::Result<PurgedItem> parsePurgedLine(std::string_view line) {
  PurgedItem item;
  if (base::Error err = base::json::Decode(line, item, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return item;
}

base::Error appendPurgedLog(const base::ConfinedDir& root, const PurgedItem& item) {
  base::Result<std::string> line = base::json::EncodeCompact(item, base::json::Html::kKeep);
  if (!line) return line.error();
  // The line feed is added before writing so that record and terminator go out together.
  line->push_back('\n');
  base::Result<base::Fd> fd =
      root.open(kPurgedLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  if (base::Error err = base::WriteAll(fd->get(), *line)) return err;
  // The line is the only trace of the purge once the entry's files are gone.
  if (::fsync(fd->get()) != 0) return base::SystemError("fsync purged log", errno);
  return fd->close();
}

base::Result<std::vector<PurgedItem>> readPurgedLog(const base::ConfinedDir& root,
                                                    base::Time now) {
  std::vector<PurgedItem> items;
  base::Result<base::Fd> fd = openLog(root);
  if (!fd) {
    // No log yet means nothing was purged, which is not an error.
    if (fd.error().is(base::ErrNotExist)) return items;
    return base::Fail(fd.error());
  }
  base::Error err = forEachLine(fd->get(), [&](std::string_view line) -> base::Error {
    base::Result<PurgedItem> item = parsePurgedLine(line);
    // An unreadable line is skipped and does not hide the others.
    if (!item || item->PurgedAt.is_zero() || now.sub(item->PurgedAt) > WaitingRoomTTL) return {};
    items.push_back(std::move(*item));
    return {};
  });
  if (err) return base::Fail(err);
  return items;
}

base::Error compactPurgedLog(const base::ConfinedDir& root, base::Time now) {
  base::Result<base::Fd> in = openLog(root);
  if (!in) {
    if (in.error().is(base::ErrNotExist)) return {};
    return in.error();
  }
  // Made in the log's own directory, so the rename stays within one file system and replaces the
  // log in one step.
  base::Result<publicshares::storage::TempFile> temp = publicshares::storage::CreateTemp(root, kCompactionPrefix);
  if (!temp) return temp.error();
  // While this stays false the log is left untouched and the new file is thrown away.
  bool dropped = false;
  base::Error err = forEachLine(in->get(), [&](std::string_view line) -> base::Error {
    if (stale(line, now)) {
      dropped = true;
      return {};
    }
    std::string copy(line);
    copy.push_back('\n');
    return base::WriteAll(temp->file.get(), copy);
  });
  // Synced before the rename, or a crash could leave the log's name on a file whose data never
  // reached the disk.
  if (!err && dropped && ::fsync(temp->file.get()) != 0) {
    err = base::SystemError("fsync " + temp->name, errno);
  }
  base::Error closed = temp->file.close();
  if (!err) err = closed;
  (void)in->close();
  if (!err && dropped) err = root.rename(temp->name, kPurgedLog);
  // Syncing the directory makes the rename itself last.
  if (!err && dropped && ::fsync(root.fd()) != 0) {
    err = base::SystemError("fsync " + root.root(), errno);
  }
  if (err || !dropped) (void)root.unlink(temp->name);
  return err;
}

}  // namespace torvex::uploadworker
