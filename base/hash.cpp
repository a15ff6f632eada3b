/*
 * Computes digests through OpenSSL's EVP interface, either in one call or over chunks with a
 * context that StreamHasher owns. The template argument N is the digest length and must match the
 * algorithm passed beside it; both paths compare it with the size OpenSSL reports. An OpenSSL
 * failure goes to OpenSslFatal, not to the caller as an error value.
 */
#include "base/hash.hpp"

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace torvex::base {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != N) {
    OpenSslFatal("EVP_Digest");
  }
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) { return digest<32>(EVP_sha256(), data); }
Sha1Digest Sha1(std::string_view data) { return digest<20>(EVP_sha1(), data); }
Md5Digest Md5(std::string_view data) { return digest<16>(EVP_md5(), data); }

// The temporary digest lives until the full expression ends, so the view from AsBytes is still
// valid while HexEncode reads it.
std::string Sha256Hex(std::string_view data) { return HexEncode(AsBytes(Sha256(data))); }
std::string Sha1Hex(std::string_view data) { return HexEncode(AsBytes(Sha1(data))); }
std::string Md5Hex(std::string_view data) { return HexEncode(AsBytes(Md5(data))); }

template <std::size_t N>
void StreamHasher<N>::Free::operator()(EVP_MD_CTX* ctx) const {
  EVP_MD_CTX_free(ctx);
}

template <std::size_t N>
StreamHasher<N>::StreamHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) {
    OpenSslFatal("EVP_DigestInit_ex");
  }
}

template <std::size_t N>
void StreamHasher<N>::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    OpenSslFatal("EVP_DigestUpdate");
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> StreamHasher<N>::finish() {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  // Finalising must come before the new initialisation, which readies the context for the next
  // message.
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size() ||
      EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) {
    OpenSslFatal("EVP_DigestFinal_ex");
  }
  return out;
}

// The member templates are defined only in this source, so each length streamed elsewhere needs an
// instantiation here to link.
template class StreamHasher<32>;
template class StreamHasher<16>;

Sha256Hasher::Sha256Hasher() : StreamHasher<32>(EVP_sha256()) {}
Md5Hasher::Md5Hasher() : StreamHasher<16>(EVP_md5()) {}

}  // namespace torvex::base
