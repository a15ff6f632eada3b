// Removal of a share channel's pending mail from <Root>/outbox.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "base/files.hpp"
#include "base/path.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::publicshares::channel {

namespace {

constexpr const char* kOutboxDir = "outbox";

// Only the channel of a job matters here; the job is not checked.
struct outboxJobChannel {
  std::string channel_id;
  static auto json_members() {
    return std::tuple{base::json::Member("channel_id", &outboxJobChannel::channel_id)};
  }
};

// Holds the outbox lock (<dir>/.lock, the one the mail program claims and
// the queue writes under) for the life of the value; waits without a limit,
// as every holder of that lock does.
base::Result<base::Fd> lockOutbox(const std::string& dir) {
  const std::string path = base::JoinPath(dir, ".lock");
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return base::Fail(fd.error());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::SystemError("flock " + path, errno));
  }
  return fd;
}

}  // namespace

base::Error Store::removeOutbox(const std::set<std::string>& channel_ids) const {
  const std::string dir = base::JoinPath(Root, kOutboxDir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SystemError("lstat " + dir, errno);
  }
  // Taken last of all locks. Without it a claim reading a job now would
  // write it back and send a link that no longer resolves.
  base::Result<base::Fd> lock = lockOutbox(dir);
  if (!lock) return lock.error();
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().is(base::ErrNotExist)) return {};
    return entries.error();
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    const std::string path = base::JoinPath(dir, entry.name);
    base::Result<base::Fd> file = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
      if (file.error().is(base::ErrNotExist)) continue;
      return file.error();
    }
    base::Result<std::string> text = base::ReadAll(file->get(), SIZE_MAX);
    if (!text) return text.error();
    outboxJobChannel job;
    if (base::json::Decode(*text, job, base::json::Mode::kLenient)) {
      return base::Error::New("public share outbox record is invalid");
    }
    if (!channel_ids.contains(job.channel_id)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::SystemError("remove " + path, errno);
    }
  }
  return {};
}

}  // namespace torvex::publicshares::channel
