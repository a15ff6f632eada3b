// Connections to the authority's socket, each checked against the trust of
// its directory before it is opened.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::publicshares::backchannel {

// Opens one connected stream per call.
using DialFunc = std::function<base::Result<base::Fd>(const base::Context&)>;

inline constexpr base::Duration kConnectLimit = std::chrono::seconds(10);

// Checks the socket's directory now (socketDirectory with the directory's
// own owner and group); each call of the returned function checks the
// socket itself again, links not followed, and connects within 10 seconds.
base::Result<DialFunc> NewUnixDialer(const std::string& socket_path);

}  // namespace torvex::publicshares::backchannel
