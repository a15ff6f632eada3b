// The temporary directory of the mobile program: upload and download
// spools land in `mobile.temp_root` when it is configured.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvex::servertool {

// Checks `temp_root` (absolute, not "/", a private real directory) and
// points TMPDIR at it; the function returned puts TMPDIR back. An empty
// root changes nothing. A full file system is accepted: the probe file is
// then skipped, since a full disk is a state the spools report themselves.
base::Result<std::function<void()>> prepareMobileTemp(const std::string& temp_root);

}  // namespace torvex::servertool
