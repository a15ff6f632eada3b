// The tunnel session: what a client writes on the deploy mode's standard
// input to name its deployment and the keys it announces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::deploy {

inline constexpr std::string_view kTunnelSessionSchema = "torvex.tunnel-session/v2";
inline constexpr std::size_t kTunnelSessionLimit = 16384;

struct TunnelSession {
  std::string Schema;
  std::string DeployRequestID;      // the client's id of this deployment; a UUID
  std::string HelperHostPublicKey;  // the deploy helper's host key, pinned; one bare Ed25519 key
  std::string ReconnectPublicKey;   // signs the client's later tunnel logins; one bare Ed25519 key

  static auto json_members() {
    using base::json::Member;
    using T = TunnelSession;
    return std::tuple{Member("schema", &T::Schema),
                      Member("deploy_request_id", &T::DeployRequestID),
                      Member("helper_host_public_key", &T::HelperHostPublicKey),
                      Member("reconnect_public_key", &T::ReconnectPublicKey)};
  }
  friend bool operator==(const TunnelSession&, const TunnelSession&) = default;

  // The schema, the UUID and the two bare keys, in this order.
  [[nodiscard]] base::Error Validate() const;
};

// Reads at most kTunnelSessionLimit bytes from `source` up to its end,
// decodes one object strictly ("decode tunnel session: %w"; anything but
// white space after it: "decode tunnel session: trailing JSON value") and
// validates it. The source's error is returned as "read tunnel session: %w".
base::Result<TunnelSession> DecodeTunnelSession(const base::ByteSource& source);

// Reads the descriptor `fd` until the context ends, which then fails the
// read with the context's error: a client that never ends its input does
// not hold the reader.
base::ByteSource contextFdSource(int fd, const base::Context& ctx);

// The decoding and validation of bytes already read.
base::Result<TunnelSession> DecodeTunnelSessionBytes(std::string_view data);

// Whether `text` is one bare "ssh-ed25519" key: no options, no comment,
// nothing after its line.
bool isBareEd25519Key(std::string_view text);

}  // namespace torvex::deploy
