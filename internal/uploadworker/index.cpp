/*
 * Reads, checks and replaces the index.json of a rejected upload and answers the time and owner
 * questions asked of it. Loading checks the file before and after opening it, then hands the text
 * to parseIndex; writing passes its own encoded text through the same parser, so both directions
 * accept the same records. The entry's directory is derived from where the file was found and is
 * never part of the stored text.
 */
#include "internal/uploadworker/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/durable/replace.hpp"

namespace torvex::uploadworker {

namespace {

const base::Error errUnsafeIndex = base::Error::New("unsafe or oversized quarantine index");
const base::Error errOversizedIndex = base::Error::New("oversized quarantine index");
const base::Error errInvalidIndex = base::Error::New("quarantine index is invalid");

constexpr std::string_view kIndexTempPrefix = ".index-";
constexpr std::string_view kTempSuffix = ".tmp";

bool isHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

base::Duration Index::Remaining(base::Time now) const {
  if (ReceivedAt.is_zero()) return base::Duration::zero();
  // Received 47 hours ago leaves 1 hour; from 48 hours on the result is held at zero.
  base::Duration left = ReceivedAt.add(WaitingRoomTTL).sub(now);
  return left > base::Duration::zero() ? left : base::Duration::zero();
}

bool Index::Visible(base::Time now) const {
  return !Hidden && !PurgedAt && Remaining(now) > base::Duration::zero();
}

bool Index::OwnedBy(std::string_view realm) const { return realm.empty() || OwnerRealm == realm; }

bool PurgedItem::OwnedBy(std::string_view realm) const {
  return realm.empty() || OwnerRealm == realm;
}

std::int64_t remainingHours(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  const auto hour = std::chrono::hours(1);
  std::int64_t hours = d / hour;
  // Rounds up: 90 minutes divide to 1 with 30 minutes over, which gives 2.
  if (d % hour != base::Duration::zero()) ++hours;
  return hours < 1 ? 1 : hours;
}

base::Result<Index> parseIndex(std::string_view text) {
  Index index;
  // Decode returns an error, so a true value means failure.
  if (base::json::Decode(text, index, base::json::Mode::kLenient)) return base::Fail(errInvalidIndex);
  if (index.UploadID.empty() || index.OriginalName.empty() || index.ReceivedAt.is_zero()) {
    return base::Fail(errInvalidIndex);
  }
  index.RelPath.clear();
  return index;
}

base::Result<Index> loadIndex(const base::ConfinedDir& root, const std::string& rel) {
  base::Result<struct stat> st = root.stat(rel);
  if (!st) {
    // ELOOP reports a symbolic link, which counts as an unsafe index and not as a system failure.
    if (base::ErrnoOf(st.error()) == ELOOP) return base::Fail(errUnsafeIndex);
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kIndexLimit)) {
    return base::Fail(errUnsafeIndex);
  }
  // The file may change after the stat: O_NONBLOCK keeps a FIFO put in its place from blocking the
  // open, and O_NOFOLLOW refuses a link.
  base::Result<base::Fd> fd = root.open(rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  struct stat opened {};
  // Equal device and inode numbers prove that the opened file is the one examined above.
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) {
    return base::Fail(errUnsafeIndex);
  }
  // One byte beyond the limit is requested so that a file that grew since the stat is noticed
  // instead of silently cut.
  base::Result<std::string> text = base::ReadAll(fd->get(), kIndexLimit + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > kIndexLimit) return base::Fail(errOversizedIndex);
  base::Result<Index> index = parseIndex(*text);
  if (!index) return index;
  const std::string dir = base::DirPath(rel);
  // "drop-x/2027-01-15/u/index.json" gives "drop-x/2027-01-15/u"; an index directly in the root
  // keeps an empty RelPath.
  if (dir != "." && sanitizeRel(dir)) index->RelPath = dir;
  return index;
}

base::Error writeIndex(const base::ConfinedDir& root, const std::string& rel_dir,
                       const Index& index) {
  base::Result<std::string> text = base::json::EncodeIndented(index);
  if (!text) return text.error();
  text->push_back('\n');
  if (text->size() > kIndexLimit) return errOversizedIndex;
  if (!parseIndex(*text)) return errInvalidIndex;
  base::Result<base::Fd> dir = root.open(rel_dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  durable::ReplaceOptions options;
  options.temp_prefix = std::string(kIndexTempPrefix);
  options.temp_suffix = std::string(kTempSuffix);
  options.mode = 0600;
  return durable::ReplaceFileAt(dir->get(), base::JoinPath(root.root(), rel_dir), kIndexFile,
                                *text, options);
}

bool indexTempName(std::string_view name) {
  // Both ends are checked before they are cut off, and the middle must be hexadecimal and not
  // empty.
  if (!name.starts_with(kIndexTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(kIndexTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  return isHex(name);
}

bool sanitizeRel(std::string_view rel) {
  // Any ".." is refused, even inside a name such as "a..b".
  return !rel.empty() && rel.find("..") == std::string_view::npos && rel.front() != '/';
}

}  // namespace torvex::uploadworker
