#include "pkg/sshkey/authorized_keys.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "pkg/sshkey/wire.hpp"

namespace torvex::sshkey {

const base::Error ErrNoKey = base::Error::New("ssh: no key found");
const base::Error ErrKeyTypeMismatch = base::Error::New("ssh: key type does not match key data");

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  // OpenSSH treats blanks, tabs and the line-end characters as field
  // separators around an entry.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t FindBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsBlank(s[i])) return i;
  }
  return std::string_view::npos;
}

// The key type, blob and comment from "type base64 [comment]".
base::Result<AuthorizedKey> ParseKeyFields(std::string_view text) {
  std::size_t end = FindBlank(text);
  if (end == std::string_view::npos) return base::Fail(ErrNoKey);
  AuthorizedKey key;
  key.key_type = std::string(text.substr(0, end));
  text = TrimBlanks(text.substr(end));
  end = FindBlank(text);
  std::string_view encoded = text.substr(0, end);
  if (encoded.empty()) return base::Fail(ErrNoKey);
  base::Result<std::string> blob = base::Base64Decode(encoded);
  if (!blob) return base::Fail(blob.error().wrap("ssh: key data"));
  WireReader reader(*blob);
  std::optional<std::string_view> blob_type = reader.string();
  if (!blob_type || *blob_type != key.key_type) return base::Fail(ErrKeyTypeMismatch);
  if (key.key_type == kEd25519KeyType) {
    if (base::Result<base::Ed25519PublicKey> ed = ParseEd25519KeyBlob(*blob); !ed) {
      return base::Fail(ed.error());
    }
  }
  key.key_blob = std::move(*blob);
  if (end != std::string_view::npos) key.comment = std::string(TrimBlanks(text.substr(end)));
  return key;
}

// Splits the leading option list off `line`: the options and the text
// after the blanks that end the list. An unterminated quote is an error.
base::Result<std::pair<std::vector<std::string>, std::string_view>> SplitOptions(
    std::string_view line) {
  std::vector<std::string> options;
  bool in_quote = false;
  std::size_t start = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quote) {
      if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        ++i;
      } else if (c == '"') {
        in_quote = false;
      }
      continue;
    }
    if (c == '"') {
      in_quote = true;
    } else if (c == ',' || IsBlank(c)) {
      if (i == start) return base::Fail(base::Error::New("ssh: empty option"));
      options.emplace_back(line.substr(start, i - start));
      start = i + 1;
      if (IsBlank(c)) break;
    }
  }
  if (in_quote) return base::Fail(base::Error::New("ssh: unterminated quote in options"));
  if (i == line.size()) return base::Fail(ErrNoKey);
  return std::pair{std::move(options), TrimBlanks(line.substr(i))};
}

}  // namespace

std::string AuthorizedKey::key_base64() const { return base::Base64Encode(key_blob); }

base::Result<ParsedAuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text;
    std::string_view rest;
    if (std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
      line = text.substr(0, nl);
      rest = text.substr(nl + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == '#') {
      text = rest;
      continue;
    }
    // A line starts with options exactly when its first field is not the
    // key type of a key that follows.
    base::Result<AuthorizedKey> plain = ParseKeyFields(line);
    if (plain) return ParsedAuthorizedKey{std::move(*plain), rest};
    auto split = SplitOptions(line);
    if (!split) return base::Fail(plain.error());
    base::Result<AuthorizedKey> with_options = ParseKeyFields(split->second);
    if (!with_options) {
      // Report why the key itself failed where the first field looked like a
      // key type, else why the text after the options did.
      return base::Fail(with_options.error().is(ErrNoKey) ? plain.error() : with_options.error());
    }
    with_options->options = std::move(split->first);
    return ParsedAuthorizedKey{std::move(*with_options), rest};
  }
  return base::Fail(ErrNoKey);
}

base::Result<AuthorizedKey> ParseSingleEd25519Key(std::string_view text) {
  text = base::TrimSpace(text);
  while (!text.empty()) {
    base::Result<ParsedAuthorizedKey> parsed = ParseAuthorizedKey(text);
    if (parsed) {
      if (parsed->key.key_type != kEd25519KeyType || !parsed->key.options.empty() ||
          !base::IsBlank(parsed->rest)) {
        return base::Fail(ErrNoKey);
      }
      return std::move(parsed->key);
    }
    // Pass over the line that did not parse.
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return base::Fail(ErrNoKey);
}

std::string FormatAuthorizedKey(const AuthorizedKey& key) {
  std::string out;
  for (std::size_t i = 0; i < key.options.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(key.options[i]);
  }
  auto field = [&out](std::string_view text) {
    if (text.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text);
  };
  field(key.key_type);
  field(key.key_base64());
  field(key.comment);
  return out;
}

std::string Ed25519KeyBlob(const base::Ed25519PublicKey& key) {
  std::string blob;
  AppendString(blob, kEd25519KeyType);
  AppendString(blob,
               std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  return blob;
}

base::Result<base::Ed25519PublicKey> ParseEd25519KeyBlob(std::string_view blob) {
  WireReader reader(blob);
  std::optional<std::string_view> type = reader.string();
  if (!type || *type != kEd25519KeyType) return base::Fail(ErrKeyTypeMismatch);
  std::optional<std::string_view> raw = reader.string();
  if (!raw || raw->size() != base::kEd25519PublicKeySize || !reader.empty()) {
    return base::Fail(base::Error::New("ssh: invalid ssh-ed25519 key data"));
  }
  return base::Ed25519PublicKey::FromBytes(*raw);
}

AuthorizedKey Ed25519AuthorizedKey(const base::Ed25519PublicKey& key, std::string comment) {
  AuthorizedKey out;
  out.key_type = std::string(kEd25519KeyType);
  out.key_blob = Ed25519KeyBlob(key);
  out.comment = std::move(comment);
  return out;
}

}  // namespace torvex::sshkey
