// The SSH client of the client's deploy helper, reached through the reverse
// port forward on the server's loopback address. Each call opens and
// closes its own connection; only the pinned host key is accepted, and the
// worker logs in as "torvex-worker" with its own signing key.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "pkg/deploy/protocol.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/private_key.hpp"

namespace torvex::deploy {

inline constexpr std::string_view kHelperUser = "torvex-worker";
inline constexpr std::string_view kHelperCommand = "torvex-deploy/v1";

// Asks for the installation key: the answer must carry an identity ("helper
// identity response is missing").
base::Result<HelperResponse> GenerateIdentityThroughHelper(const base::Context& ctx,
                                                           std::string_view address,
                                                           std::string_view pinned_host_key,
                                                           const sshkey::PrivateKey* signer,
                                                           const HelperRequest& request);

// Asks the helper to log in with the new key: the answer must carry no
// identity ("helper proof response contains identity material").
base::Error ProveServiceAccessThroughHelper(const base::Context& ctx, std::string_view address,
                                            std::string_view pinned_host_key,
                                            const sshkey::PrivateKey* signer,
                                            const HelperRequest& request);

// The exchange both share: the request on the command's standard input, the
// answer from its standard output (at most 64 KiB), exit status 0. The
// context bounds all of it; when it ends the connection is shut down.
base::Result<HelperResponse> callHelper(const base::Context& ctx, std::string_view address,
                                        std::string_view pinned_host_key,
                                        const sshkey::PrivateKey* signer,
                                        const HelperRequest& request);

// A TCP connection to "host:port", attempts of at most 500 ms, 100 ms apart,
// for 5 seconds from the first ("helper reverse forward unavailable: %w"),
// or the context's error when it ends first.
base::Result<base::Fd> dialHelperWithRetry(const base::Context& ctx, std::string_view address);

// Both keys present, of one type, with byte-equal wire encodings.
bool keysEqual(const sshkey::AuthorizedKey* a, const sshkey::AuthorizedKey* b);

}  // namespace torvex::deploy
