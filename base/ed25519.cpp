/*
 * Turns raw seeds and public keys into OpenSSL key objects to derive, sign and verify with
 * Ed25519. Keys stay plain byte arrays between calls: each operation rebuilds its EVP_PKEY and
 * frees it on return, so no OpenSSL state is shared. Private keys are filled in one function,
 * which key generation also goes through. Failures come back as errors, except in verification,
 * where they all collapse to false.
 */
#include "base/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/crypto.hpp"
#include "base/random.hpp"

namespace torvex::base {
namespace {

struct FreePkey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeMdCtx {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreePkey>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeMdCtx>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<Ed25519PublicKey> Ed25519PublicKey::FromBytes(std::string_view raw) {
  // The check must come before the copy, which writes raw.size() bytes into a fixed 32-byte array.
  // Whether the bytes name a curve point is left to Ed25519Verify.
  if (raw.size() != kEd25519PublicKeySize) {
    return Fail(Errorf("ed25519: bad public key length: {}", raw.size()));
  }
  Ed25519PublicKey key;
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  return key;
}

Result<Ed25519PrivateKey> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail(Errorf("ed25519: bad seed length: {}", seed.size()));
  }
  PkeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
  if (!pkey) return Fail(OpenSslError("ed25519: load seed"));
  Ed25519PrivateKey key;
  // In and out: the buffer's capacity going in, the number of bytes written coming back, hence the
  // second test below.
  std::size_t size = key.public_key_.bytes.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.bytes.data(), &size) != 1 ||
      size != kEd25519PublicKeySize) {
    return Fail(OpenSslError("ed25519: derive public key"));
  }
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

Result<Ed25519PrivateKey> GenerateEd25519() {
  Result<std::string> seed = RandomBytes(kEd25519SeedSize);
  if (!seed) return Fail(seed.error().wrap("ed25519: generate key"));
  return Ed25519FromSeed(*seed);
}

Result<std::string> Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(),
                                            key.seed().size()));
  if (!pkey) return Fail(OpenSslError("ed25519: load seed"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes the whole
  // message in the single EVP_DigestSign call below.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail(OpenSslError("ed25519: sign"));
  }
  std::string signature(kEd25519SignatureSize, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytes_of(message), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return Fail(OpenSslError("ed25519: sign"));
  }
  return signature;
}

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The order matters: a null key or context stops the chain before OpenSSL sees it. The result is
  // compared with 1 because OpenSSL may also return a negative value, which would convert to true.
  const bool valid = pkey && ctx &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                                      bytes_of(message), message.size()) == 1;
  // A refused signature leaves entries on the error queue; they are no error here.
  ERR_clear_error();
  return valid;
}

}  // namespace torvex::base
