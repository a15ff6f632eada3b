/*
 * Reads signify key and signature files and checks a release signature against a key. There are
 * two readings: CanonicalSignifyPublicKey tolerates CR LF and a missing final LF and returns the
 * tidied text, while VerifySignifySignature puts both of its files through the strict
 * ReadSignifyFile. A key that may be spelled loosely therefore has to be canonicalised before it
 * is used to verify. Decoded payloads start with the algorithm mark, then the key number, then the
 * key or signature bytes.
 */
#include "internal/releaseenvelope/signify.hpp"

#include <cstddef>
#include <vector>

#include "base/ed25519.hpp"
#include "base/encoding.hpp"

namespace torvex::releaseenvelope {
namespace {

constexpr std::size_t kMaxFileSize = 2048;
constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::string_view kAlgorithm = "Ed";
constexpr std::size_t kKeyNumberSize = 8;
// With Ed25519's 32-byte keys and 64-byte signatures this gives 2 + 8 + 32 = 42 bytes, and 2 + 8 +
// 64 = 74 for a signature. The differing sizes keep one kind of file from being read as the other.
constexpr std::size_t kPublicKeyPayloadSize = 2 + kKeyNumberSize + base::kEd25519PublicKeySize;
constexpr std::size_t kSignaturePayloadSize = 2 + kKeyNumberSize + base::kEd25519SignatureSize;

// Returns one piece more than there are LFs, so "a\nb" gives two and "a\nb\n" three, the last one
// empty. Callers strip the final LF first. The pieces point into `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// A comment line with something after the prefix.
bool IsComment(std::string_view line) {
  return line.size() > kCommentPrefix.size() && line.starts_with(kCommentPrefix);
}

// The payload must already have passed the size check, as substr throws when its start lies past
// the end.
std::string_view KeyNumber(std::string_view payload) {
  return payload.substr(kAlgorithm.size(), kKeyNumberSize);
}

// The payload of a signify file of `payload_size` bytes, read for
// verification.
base::Result<std::string> ReadSignifyFile(std::string_view file, std::size_t payload_size) {
  if (file.size() > kMaxFileSize || file.find('\0') != std::string_view::npos ||
      !file.ends_with('\n')) {
    return base::Fail(base::Error::New("invalid signify file"));
  }
  // Takes off one LF only, so a further blank line still counts as a third line and is refused.
  file.remove_suffix(1);
  const std::vector<std::string_view> lines = SplitLines(file);
  if (lines.size() != 2 || !IsComment(lines[0]) ||
      lines[0].find('\r') != std::string_view::npos) {
    return base::Fail(base::Error::New("invalid signify comment"));
  }
  base::Result<std::string> payload = base::Base64Decode(lines[1]);
  // Both sides of the key number comparison and the offsets used later rely on this exact size.
  if (!payload || payload->size() != payload_size) {
    return base::Fail(base::Error::New("invalid signify base64 payload"));
  }
  if (!payload->starts_with(kAlgorithm)) {
    return base::Fail(base::Error::New("unsupported signify algorithm"));
  }
  return payload;
}

}  // namespace

base::Result<std::string> CanonicalSignifyPublicKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxFileSize || key.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::New("invalid signify public key"));
  }
  std::string text;
  text.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Drops the CR of a CR LF pair; the LF is copied on the next round. A CR that ends the key has
    // no LF after it and is refused below.
    if (key[i] == '\r' && i + 1 < key.size() && key[i + 1] == '\n') continue;
    if (key[i] == '\r') return base::Fail(base::Error::New("invalid signify public key line ending"));
    text.push_back(key[i]);
  }
  std::string_view body = text;
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::vector<std::string_view> lines = SplitLines(body);
  if (lines.size() != 2 || !IsComment(lines[0])) {
    return base::Fail(base::Error::New("invalid signify public key comment"));
  }
  base::Result<std::string> payload = base::Base64Decode(lines[1]);
  if (!payload || payload->size() != kPublicKeyPayloadSize || !payload->starts_with(kAlgorithm)) {
    return base::Fail(base::Error::New("invalid signify public key payload"));
  }
  // Built from the text lines and not from the decoded payload, so the comment is kept as it was
  // given.
  return std::string(lines[0]) + "\n" + std::string(lines[1]) + "\n";
}

base::Error VerifySignifySignature(std::string_view public_key, std::string_view message,
                                   std::string_view signature) {
  base::Result<std::string> key = ReadSignifyFile(public_key, kPublicKeyPayloadSize);
  if (!key) return base::Wrapf(key.error(), "parse release key: {}");
  base::Result<std::string> sig = ReadSignifyFile(signature, kSignaturePayloadSize);
  if (!sig) return base::Wrapf(sig.error(), "parse release signature: {}");
  // Comparing key numbers first gives a signature by another key its own message instead of a
  // plain verification failure.
  if (KeyNumber(*key) != KeyNumber(*sig)) {
    return base::Error::New("release signature was made with a different key");
  }
  const std::size_t key_offset = kAlgorithm.size() + kKeyNumberSize;
  base::Result<base::Ed25519PublicKey> ed =
      base::Ed25519PublicKey::FromBytes(std::string_view(*key).substr(key_offset));
  // The offset is 2 + 8 = 10, which leaves exactly the key or signature bytes. A key that
  // FromBytes refuses gives the same message as a signature that does not match.
  if (!ed || !base::Ed25519Verify(*ed, message, std::string_view(*sig).substr(key_offset))) {
    return base::Error::New("release signature verification failed");
  }
  return {};
}

}  // namespace torvex::releaseenvelope
