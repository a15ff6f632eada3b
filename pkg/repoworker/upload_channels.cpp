/*
 * Loads every upload channel record under a state root, or fails as a whole at the first one that
 * cannot be read.
 */
#include "pkg/repoworker/upload_channels.hpp"

#include "pkg/repoworker/service_records.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

namespace channel = publicshares::channel;

base::Result<std::vector<channel::UploadRecord>> readUploadChannels(const std::string& state_root,
                                                                     const base::Error& invalid) {
  const std::string dir = state_root + "/" + channel::kUploadChannelsDir;
  base::Result<std::vector<std::string>> paths = listRecordFiles(dir, true);
  if (!paths) return base::Fail(paths.error());
  std::vector<channel::UploadRecord> records;
  for (const std::string& path : *paths) {
    base::Result<channel::UploadRecord> record = channel::loadUploadPath(path);
    if (!record) {
      // Only this class is swapped for the caller's error. Returning at once, instead of skipping
      // the record, keeps callers from deciding on an incomplete list.
      if (record.error().is(channel::ErrUploadRecordInvalid)) return base::Fail(invalid);
      return base::Fail(record.error());
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace torvex::repoworker
