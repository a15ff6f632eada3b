// The bounded read every record of the store goes through. Internal.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace torvex::publicshares::channel {

// The file's bytes when it is a regular file (not a link, not a FIFO), the
// very file examined, without group or other permission bits and at most
// `limit` bytes; ErrNotFound when it does not exist, other failures as
// base::ReadRecordFile gives them.
base::Result<std::string> readStoredFile(const std::string& path, std::size_t limit);

}  // namespace torvex::publicshares::channel
