// Signify keys and detached signatures made in process, for tests that need
// a signed release without the signify tool.
#pragma once

#include <string>
#include <string_view>

#include "base/ed25519.hpp"
#include "base/error.hpp"

namespace torvex::releaseenvelope::testing {

class SignifyKey {
 public:
  // A fresh key with a random key number; `name` goes into the comments.
  static base::Result<SignifyKey> Generate(std::string name = "torvex-release");

  // The public key file as signify writes it:
  // "untrusted comment: <name> public key\n<base64>\n".
  [[nodiscard]] std::string PublicKeyFile() const;

  // A detached signature file of `message`:
  // "untrusted comment: verify with <name>.pub\n<base64>\n".
  [[nodiscard]] base::Result<std::string> Sign(std::string_view message) const;

  // The eight bytes that tie signatures to this key.
  [[nodiscard]] const std::string& key_number() const { return key_number_; }

 private:
  SignifyKey(std::string name, std::string key_number, base::Ed25519PrivateKey key)
      : name_(std::move(name)), key_number_(std::move(key_number)), key_(std::move(key)) {}

  std::string name_;
  std::string key_number_;
  base::Ed25519PrivateKey key_;
};

}  // namespace torvex::releaseenvelope::testing
