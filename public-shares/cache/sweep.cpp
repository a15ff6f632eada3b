// The sweep of the cache tree: expired and broken entries, orphaned data
// and temporary files left by fills that ended without cleaning up.
#include <sys/stat.h>

#include "public-shares/cache/store.hpp"
#include "public-shares/cache/tree.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::cache {

namespace {

// Tells absence, which the sweep expects when files vanish after a listing, from failures that it
// has to report.
bool Missing(const base::Error& err) { return err.is(base::ErrNotExist); }

}  // namespace

// Takes no lock itself although the shard pass reads fills_ and the pins, so the caller must hold
// the store mutex. Failing to reach the root or list objects ends the sweep; later errors are
// collected and joined, so one bad entry does not stop the rest, and the totals are returned
// beside them.
storage::SweepOutcome Store::sweepLocked(const base::Context& ctx, base::Time now) {
  base::Result<base::ConfinedDir> dir = root();
  if (!dir) return {{}, dir.error()};
  base::Result<struct stat> st = Lstat(*dir, kObjects);
  if (!st) {
    // Without an objects directory there is nothing to sweep, which counts as success.
    if (Missing(st.error())) return {};
    return {{}, st.error()};
  }
  if (!S_ISDIR(st->st_mode)) return {{}, ErrObjectsNotDirectory};

  storage::SweepResult total;
  std::vector<base::Error> errors;
  base::Result<std::vector<std::string>> shards = ListSorted(*dir, std::string(kObjects));
  if (!shards) return {total, shards.error()};
  for (const std::string& shard : *shards) {
    if (base::Error err = ctx.err()) {
      errors.push_back(err);
      break;
    }
    const std::string path = ShardPath(shard);
    base::Result<struct stat> sst = Lstat(*dir, path);
    if (!sst) {
      if (!Missing(sst.error())) errors.push_back(sst.error());
      continue;
    }
    // Only shard directories are entered; other files at this level are
    // not entries.
    if (!S_ISDIR(sst->st_mode) || !ShardName(shard)) continue;
    sweepShard(ctx, *dir, shard, now, total, errors);
    if (ctx.err()) break;
  }
  return {total, base::Error::Join(errors)};
}

void Store::sweepShard(const base::Context& ctx, const base::ConfinedDir& dir,
                       const std::string& shard, base::Time now, storage::SweepResult& total,
                       std::vector<base::Error>& errors) {
  const std::string shard_path = ShardPath(shard);
  base::Result<std::vector<std::string>> names = ListSorted(dir, shard_path);
  if (!names) {
    if (!Missing(names.error())) errors.push_back(names.error());
    return;
  }
  auto remove_file = [&](const std::string& path) {
    base::Result<storage::SweepResult> removed = storage::RemoveRegular(dir, path);
    if (removed) {
      total.Add(*removed);
    } else {
      errors.push_back(removed.error());
    }
  };
  // The names are sorted, so a key's .data file comes before its .json record.
  for (const std::string& name : *names) {
    if (base::Error err = ctx.err()) {
      errors.push_back(err);
      return;
    }
    const std::string path = shard_path + "/" + name;
    base::Result<struct stat> st = Lstat(dir, path);
    if (!st) {
      if (!Missing(st.error())) errors.push_back(st.error());
      continue;
    }
    if (S_ISDIR(st->st_mode)) continue;
    // Links are reported and left in place, never followed or removed.
    if (S_ISLNK(st->st_mode)) {
      errors.push_back(ErrSymlink);
      continue;
    }
    if (storage::TempName(name, kLeafTempPrefix) || storage::TempName(name, kMetadataTempPrefix)) {
      // A fill copying its body right now keeps its file.
      if (!fills_.contains(path)) remove_file(path);
      continue;
    }
    if (std::optional<std::string> key = KeyOf(name, shard, kDataSuffix)) {
      base::Result<struct stat> meta = Lstat(dir, EntryPath(*key, kMetadataSuffix));
      // Data with a record beside it is judged when the record's own name comes up.
      if (meta) continue;
      if (!Missing(meta.error())) {
        errors.push_back(meta.error());
      } else if (pinnedLocked(*key)) {
        ++total.Active;
      } else {
        remove_file(path);
      }
      continue;
    }
    std::optional<std::string> key = KeyOf(name, shard, kMetadataSuffix);
    // Names that fit no known form are left alone.
    if (!key) continue;
    base::Result<Metadata> record = loadMetadata(dir, *key);
    // A record that cannot be loaded skips this block and is treated like an expired one.
    if (record && now < record->ExpiresAt) {
      base::Result<struct stat> data = Lstat(dir, EntryPath(*key, kDataSuffix));
      if (!data && !Missing(data.error())) {
        errors.push_back(data.error());
        continue;
      }
      // The entry stays only if its data is a regular file of the recorded size; a record of 5
      // with 3 bytes of data falls through to removal.
      if (data && S_ISREG(data->st_mode) && data->st_size == record->Size) continue;
    }
    if (pinnedLocked(*key)) {
      ++total.Active;
      continue;
    }
    storage::SweepOutcome removed = removeEntryLocked(dir, *key);
    // Added before the error is looked at, so files already removed count even if the removal then
    // failed.
    total.Add(removed.first);
    if (removed.second) errors.push_back(removed.second);
  }
}

}  // namespace torvex::publicshares::cache
