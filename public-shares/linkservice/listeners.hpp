// The service's two sockets: the FastCGI endpoint the web server talks to
// and the optional ban socket an outside reader polls.
#pragma once

#include <functional>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/linkservice/config.hpp"
#include "public-shares/linkservice/fastcgi_server.hpp"

namespace torvex::publicshares::linkservice {

struct Listening {
  std::shared_ptr<FastCGIListener> listener;  // none for an unconfigured ban socket
  // Closes the listener, then removes the socket file only if it is still
  // the one this start created.
  std::function<void()> cleanup;
};

// The FastCGI endpoint: TCP as configured, or a Unix socket of mode 0660
// (group `socket_group` when named) in a directory created when missing;
// a stale socket there is replaced, anything else refused.
base::Result<Listening> ListenFastCGI(const Runtime& runtime);

// The ban socket at `signal_socket`, mode 0600, in a 0700 directory of
// this user where nothing is yet at the path.
base::Result<Listening> ListenAbuse(const Runtime& runtime);

// Answers each connection with the current bans as one JSON array and a
// line feed, one connection at a time, until the listener closes or the
// context ends.
void ServeAbuse(const Runtime& runtime, const base::Context& ctx,
                const std::shared_ptr<FastCGIListener>& listener);

}  // namespace torvex::publicshares::linkservice
