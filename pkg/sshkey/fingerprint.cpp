#include "pkg/sshkey/fingerprint.hpp"

#include "base/encoding.hpp"
#include "base/hash.hpp"

namespace torvex::sshkey {

std::string FingerprintSHA256(std::string_view key_blob) {
  return "SHA256:" +
         base::Base64Encode(base::AsBytes(base::Sha256(key_blob)), base::Padding::kWithout);
}

}  // namespace torvex::sshkey
