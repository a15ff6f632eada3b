/*
 * Turns JSON text into a checked TunnelSession. Input from a byte source is read up to a size
 * limit and then handed to the same decoder that takes bytes directly; that decoder parses
 * strictly, refuses a second value and runs Validate() last. contextFdSource() makes such a source
 * from a descriptor, with reads that give up when a context ends.
 */
#include "pkg/deploy/session.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/reconnect.hpp"

namespace torvex::deploy {

bool isBareEd25519Key(std::string_view text) {
  // The validator returns an error, so its absence means the key is accepted; the reason for a
  // refusal is dropped.
  return !onboarding::validateBareEd25519PublicKey(text);
}

base::Error TunnelSession::Validate() const {
  if (Schema != kTunnelSessionSchema) {
    return base::Errorf("unsupported tunnel session schema {}", base::quote(Schema));
  }
  if (!base::ParseUuid(DeployRequestID)) {
    return base::Error::New("deploy_request_id must be a UUID");
  }
  if (!isBareEd25519Key(HelperHostPublicKey)) {
    return base::Error::New("helper_host_public_key must be one bare ssh-ed25519 key");
  }
  if (!isBareEd25519Key(ReconnectPublicKey)) {
    return base::Error::New("reconnect_public_key must be one bare ssh-ed25519 key");
  }
  return {};
}

base::Result<TunnelSession> DecodeTunnelSession(const base::ByteSource& source) {
  base::Result<std::string> data = base::ReadAtMost(source, kTunnelSessionLimit);
  if (!data) return base::Fail(base::Wrapf(data.error(), "read tunnel session: {}"));
  return DecodeTunnelSessionBytes(*data);
}

// The source keeps its own copy of the context but just the number of the descriptor, which it
// does not close; the caller must keep it open while the source is in use.
base::ByteSource contextFdSource(int fd, const base::Context& ctx) {
  return [fd, ctx](char* buffer, std::size_t size) -> base::Result<std::size_t> {
    for (;;) {
      if (base::Error err = ctx.err()) return base::Fail(err);
      // Short waits, so that the context's end is seen soon after it comes.
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::Fail(base::SystemError("poll", errno));
      // A timeout is no failure: the loop goes back to check the context, so its end is noticed
      // within about 50 ms.
      if (rc == 0) continue;
      const ssize_t n = ::read(fd, buffer, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return base::Fail(base::SystemError("read", errno));
      // Zero means end of input and is passed on as a success.
      return static_cast<std::size_t>(n);
    }
  };
}

base::Result<TunnelSession> DecodeTunnelSessionBytes(std::string_view data) {
  TunnelSession session;
  base::Result<std::size_t> end = base::json::DecodeFirst(data, session, base::json::Mode::kStrict);
  if (!end) return base::Fail(base::Wrapf(end.error(), "decode tunnel session: {}"));
  if (base::json::InspectTail(data, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("decode tunnel session: trailing JSON value"));
  }
  // Runs on a completely parsed session, and its errors go out without the "decode tunnel session"
  // prefix.
  if (base::Error err = session.Validate()) return base::Fail(err);
  return session;
}

}  // namespace torvex::deploy
