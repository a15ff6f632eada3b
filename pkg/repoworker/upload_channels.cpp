#include "pkg/repoworker/upload_channels.hpp"

#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace channel = publicshares::channel;

base::Result<std::vector<channel::UploadRecord>> readUploadChannels(const std::string& state_root,
                                                                     const base::Error& invalid) {
  const std::string dir = state_root + "/" + channel::kUploadChannelsDir;
  base::Result<std::vector<std::string>> paths = listRecordFiles(dir, true);
  if (!paths) return base::Fail(paths.error());
  std::vector<channel::UploadRecord> records;
  for (const std::string& path : *paths) {
    base::Result<std::string> text = readWholeFile(path);
    if (!text) return base::Fail(text.error());
    base::Result<channel::UploadRecord> record = channel::DecodeUploadRecord(*text);
    if (!record) return base::Fail(invalid);
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace torvex::repoworker
