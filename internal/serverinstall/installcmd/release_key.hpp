// The release public key taken from the build: the key file of the source
// tree embedded at build time, and a key text a release build may inject
// (standard base64 of a whole signify public-key file; empty by default).
#pragma once

#include <string_view>

namespace torvex::serverinstall::installcmd {

extern const std::string_view embeddedPubkey;
extern const std::string_view injectedServerReleasePublicKeyB64;

}  // namespace torvex::serverinstall::installcmd
