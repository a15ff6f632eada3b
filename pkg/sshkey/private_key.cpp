#include "pkg/sshkey/private_key.hpp"

#include <cstdint>
#include <optional>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/wire.hpp"

namespace torvex::sshkey {

const base::Error ErrEncryptedKey = base::Error::New("ssh: private key is encrypted");

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kNone = "none";
// The private section is padded to the cipher's block size; "none" counts 8.
constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kLineWidth = 70;

base::Error Invalid(std::string_view why) {
  return base::Errorf("ssh: invalid OpenSSH private key: {}", why);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The bytes between the armour lines.
base::Result<std::string> Dearmor(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd) ||
      text.size() < kBegin.size() + kEnd.size()) {
    return base::Fail(Invalid("missing OPENSSH PRIVATE KEY armour"));
  }
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) encoded.push_back(c);
  }
  base::Result<std::string> raw = base::Base64Decode(encoded);
  if (!raw) return base::Fail(Invalid("bad base64"));
  return raw;
}

}  // namespace

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  base::Result<std::string> raw = Dearmor(text);
  if (!raw) return base::Fail(raw.error());
  std::string_view data = *raw;
  if (!data.starts_with(kMagic)) return base::Fail(Invalid("not openssh-key-v1"));
  WireReader outer(data.substr(kMagic.size()));
  std::optional<std::string_view> cipher = outer.string();
  std::optional<std::string_view> kdf = outer.string();
  std::optional<std::string_view> kdf_options = outer.string();
  std::optional<std::uint32_t> count = outer.uint32();
  if (!cipher || !kdf || !kdf_options || !count) return base::Fail(Invalid("truncated header"));
  if (*cipher != kNone || *kdf != kNone || !kdf_options->empty()) {
    return base::Fail(ErrEncryptedKey);
  }
  if (*count != 1) return base::Fail(Invalid("not exactly one key"));
  std::optional<std::string_view> public_blob = outer.string();
  std::optional<std::string_view> section = outer.string();
  if (!public_blob || !section || !outer.empty()) return base::Fail(Invalid("bad layout"));
  base::Result<base::Ed25519PublicKey> public_key = ParseEd25519KeyBlob(*public_blob);
  if (!public_key) return base::Fail(Invalid("not an ssh-ed25519 key"));

  if (section->size() % kBlockSize != 0) return base::Fail(Invalid("bad private section size"));
  WireReader inner(*section);
  std::optional<std::uint32_t> check1 = inner.uint32();
  std::optional<std::uint32_t> check2 = inner.uint32();
  if (!check1 || !check2 || *check1 != *check2) return base::Fail(Invalid("check values differ"));
  std::optional<std::string_view> type = inner.string();
  std::optional<std::string_view> public_raw = inner.string();
  std::optional<std::string_view> private_raw = inner.string();
  std::optional<std::string_view> comment = inner.string();
  if (!type || !public_raw || !private_raw || !comment) {
    return base::Fail(Invalid("truncated private section"));
  }
  if (*type != kEd25519KeyType) return base::Fail(Invalid("not an ssh-ed25519 key"));
  const std::string_view public_bytes = base::AsBytes(public_key->bytes);
  // The private half is the seed followed by the public key.
  if (*public_raw != public_bytes ||
      private_raw->size() != base::kEd25519SeedSize + base::kEd25519PublicKeySize ||
      private_raw->substr(base::kEd25519SeedSize) != public_bytes) {
    return base::Fail(Invalid("public key does not match"));
  }
  std::string_view padding = inner.remaining();
  if (padding.size() >= kBlockSize) return base::Fail(Invalid("bad padding"));
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<std::uint8_t>(padding[i]) != i + 1) return base::Fail(Invalid("bad padding"));
  }
  base::Result<base::Ed25519PrivateKey> key =
      base::Ed25519FromSeed(private_raw->substr(0, base::kEd25519SeedSize));
  if (!key) return base::Fail(key.error());
  if (!(key->public_key() == *public_key)) {
    return base::Fail(Invalid("public key does not belong to the private key"));
  }
  return PrivateKey{std::move(*key), std::string(*comment)};
}

base::Result<std::string> FormatPrivateKey(const PrivateKey& key,
                                           const base::RandomSource& random) {
  base::Result<std::string> check = random(4);
  if (!check) return base::Fail(check.error());
  if (check->size() != 4) return base::Fail(base::Error::New("ssh: short random check value"));
  const std::string_view seed = base::AsBytes(key.key.seed());
  const std::string_view public_bytes = base::AsBytes(key.key.public_key().bytes);

  std::string section;
  section.append(*check);
  section.append(*check);
  AppendString(section, kEd25519KeyType);
  AppendString(section, public_bytes);
  AppendString(section, std::string(seed) + std::string(public_bytes));
  AppendString(section, key.comment);
  for (std::uint8_t pad = 1; section.size() % kBlockSize != 0; ++pad) {
    section.push_back(static_cast<char>(pad));
  }

  std::string data(kMagic);
  AppendString(data, kNone);
  AppendString(data, kNone);
  AppendString(data, "");
  AppendUint32(data, 1);
  AppendString(data, Ed25519KeyBlob(key.key.public_key()));
  AppendString(data, section);

  const std::string encoded = base::Base64Encode(data);
  std::string out(kBegin);
  out.push_back('\n');
  for (std::size_t i = 0; i < encoded.size(); i += kLineWidth) {
    out.append(encoded, i, kLineWidth);
    out.push_back('\n');
  }
  out.append(kEnd);
  out.push_back('\n');
  return out;
}

}  // namespace torvex::sshkey
