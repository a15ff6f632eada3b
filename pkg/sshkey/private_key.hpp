// The unencrypted OpenSSH private key format ("openssh-key-v1") for one
// Ed25519 key: the text ssh-keygen writes with an empty passphrase.
#pragma once

#include <string>
#include <string_view>

#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "base/random.hpp"

namespace torvex::sshkey {

struct PrivateKey {
  base::Ed25519PrivateKey key;
  std::string comment;
};

// Reads "-----BEGIN OPENSSH PRIVATE KEY-----" ... "-----END OPENSSH PRIVATE
// KEY-----" (white space around the text and line breaks inside the base64
// allowed). Refuses encrypted keys (ErrEncryptedKey), more than one key,
// other key types, mismatched check values, a public key that does not
// belong to the seed, and padding other than 1, 2, 3, ...
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

// The key in the format above, base64 lines of 70 characters, with a final
// line feed. The two check values come from `random`.
base::Result<std::string> FormatPrivateKey(const PrivateKey& key,
                                           const base::RandomSource& random = base::RandomBytes);

extern const base::Error ErrEncryptedKey;  // "ssh: private key is encrypted"

}  // namespace torvex::sshkey
