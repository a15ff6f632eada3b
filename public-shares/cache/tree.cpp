/*
 * Carries out the cache's look-ups, listings and record writes by relative path through a
 * ConfinedDir handle. Lstat supplies the file types on which checkShard and the sweep decide, and
 * KeyOf turns listed names back into keys. A record is encoded, checked by parsing it again,
 * written to a temporary file, synced and renamed, so a reader finds either the old record or the
 * new one.
 */
#include "public-shares/cache/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::cache {

std::optional<std::string> KeyOf(std::string_view name, std::string_view shard,
                                 std::string_view suffix) {
  // Has to come first, because remove_suffix is undefined for a suffix longer than the name.
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (!validKey(name) || name.substr(0, 2) != shard) return std::nullopt;
  return std::string(name);
}

base::Result<struct stat> Lstat(const base::ConfinedDir& dir, std::string_view path) {
  // O_PATH|O_NOFOLLOW yields the link itself where the look-up ends on one.
  base::Result<base::Fd> fd = dir.open(path, O_PATH | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(base::SystemError("lstat " + std::string(path), errno));
  }
  return st;
}

base::Result<std::vector<std::string>> ListSorted(const base::ConfinedDir& dir,
                                                  const std::string& path) {
  // The flags make the open fail on a link or a non-directory instead of listing something else.
  base::Result<base::Fd> fd = dir.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  return base::ListNames(fd->get(), path);
}

base::Error checkShard(const base::ConfinedDir& dir, std::string_view shard) {
  for (const std::string& path : {std::string(kObjects), ShardPath(shard)}) {
    base::Result<struct stat> st = Lstat(dir, path);
    if (!st) return st.error();
    if (!S_ISDIR(st->st_mode)) return ErrNotRealDirectory;
  }
  return {};
}

base::Error atomicMetadata(const base::ConfinedDir& dir, const std::string& path,
                           const Metadata& record, const base::RandomSource& random) {
  base::Result<std::string> text = EncodeMetadata(record);
  if (!text) return text.error();
  // What is stored must read back.
  if (base::Result<Metadata> back = ParseMetadata(*text, record.Key); !back || *back != record) {
    return ErrMetadataInvalid;
  }
  std::size_t slash = path.rfind('/');
  // Keeps the slash, so "objects/ab/k.json" gives "objects/ab/" and the temporary file lands
  // beside its target, where rename can replace it in one step.
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base::Result<storage::TempFile> temp =
      storage::CreateTemp(dir, parent + std::string(kMetadataTempPrefix), random);
  if (!temp) return temp.error();
  base::Error err;
  if (::fchmod(temp->file.get(), 0600) != 0) err = base::SystemError("chmod " + temp->name, errno);
  if (!err) err = base::WriteAll(temp->file.get(), *text);
  // Synced before the rename, so the final name does not point at content that is not yet on disk.
  if (!err && ::fsync(temp->file.get()) != 0) err = base::SystemError("fsync " + temp->name, errno);
  base::Error closed = temp->file.close();
  // The file is closed in every case, but the first failure is the one reported.
  if (!err) err = closed;
  if (!err) err = dir.rename(temp->name, path);
  // The result of the clean-up is ignored so that it cannot hide the original error.
  if (err) (void)dir.unlink(temp->name);
  return err;
}

}  // namespace torvex::publicshares::cache
