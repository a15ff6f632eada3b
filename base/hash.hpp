// Message digests: SHA-256 and MD5 (also streamed), SHA-1.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace torvex::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest Sha256(std::string_view data);
Sha1Digest Sha1(std::string_view data);
Md5Digest Md5(std::string_view data);

// The digest as lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

// A fixed-size byte array as the byte string the encoders and comparisons take.
template <std::size_t N>
std::string_view AsBytes(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// A digest over data given in chunks; the algorithm is the subclass's.
template <std::size_t N>
class StreamHasher {
 public:
  StreamHasher(StreamHasher&&) noexcept = default;
  StreamHasher& operator=(StreamHasher&&) noexcept = default;

  void update(std::string_view data);
  // The digest of everything given since construction or the last finish;
  // the hasher then starts over.
  std::array<std::uint8_t, N> finish();

 protected:
  explicit StreamHasher(const EVP_MD* md);

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// SHA-256 over data given in chunks, for large files.
class Sha256Hasher : public StreamHasher<32> {
 public:
  Sha256Hasher();
};

// MD5 over data given in chunks, for the content digests of downloads.
class Md5Hasher : public StreamHasher<16> {
 public:
  Md5Hasher();
};

}  // namespace torvex::base
