// Reading the upload channel records of the public share state root, for
// the authority's checks that depend on them.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "public-shares/channel/upload_record.hpp"

namespace torvex::repoworker {

// The records of <state_root>/upload-channels/*.json (directories passed
// over) in name order, read as the channel store reads them; none when the
// directory does not exist. A record the store calls invalid gives
// `invalid`; listing and read errors (a link, a FIFO, a file open to group
// or others or over the bound among them) are returned unchanged.
base::Result<std::vector<publicshares::channel::UploadRecord>> readUploadChannels(
    const std::string& state_root, const base::Error& invalid);

}  // namespace torvex::repoworker
