// Key fingerprints as OpenSSH prints them.
#pragma once

#include <string>
#include <string_view>

namespace torvex::sshkey {

// "SHA256:" followed by the unpadded standard base64 of the SHA-256 digest
// of the key blob, as `ssh-keygen -l` prints it.
std::string FingerprintSHA256(std::string_view key_blob);

}  // namespace torvex::sshkey
