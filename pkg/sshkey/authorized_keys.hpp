// OpenSSH public key text: authorized_keys entries and the key blob's wire
// format.
//
// An entry is one line: optional options, the key type, the base64 key
// blob and an optional comment, separated by blanks or tabs:
//   restrict,command="/bin/x \"a b\"" ssh-ed25519 AAAAC3Nz... torvex:id
// Options are a comma-separated list that ends at the first blank or tab
// outside double quotes; inside quotes a backslash before a quote keeps the
// quote literal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ed25519.hpp"
#include "base/error.hpp"

namespace torvex::sshkey {

inline constexpr std::string_view kEd25519KeyType = "ssh-ed25519";

// One authorized_keys entry.
struct AuthorizedKey {
  std::vector<std::string> options;  // each as written, e.g. `command="a b"`
  std::string key_type;              // e.g. "ssh-ed25519"; equals the blob's own type
  std::string key_blob;              // the decoded wire-format key
  std::string comment;               // the rest of the line, blanks around it removed

  // The blob in standard base64 with padding, as it stands in the entry.
  [[nodiscard]] std::string key_base64() const;

  friend bool operator==(const AuthorizedKey&, const AuthorizedKey&) = default;
};

struct ParsedAuthorizedKey {
  AuthorizedKey key;
  // Everything after the entry's line feed (empty when the entry ends the
  // text). A view into the parsed text.
  std::string_view rest;
};

// The first entry of `text`: blank lines and lines starting with "#" before
// it are skipped; the first other line must be a valid entry (a carriage
// return before its line feed belongs to the line end). The key type must
// be the one the blob names, and an "ssh-ed25519" blob must be exactly that
// key's wire format.
base::Result<ParsedAuthorizedKey> ParseAuthorizedKey(std::string_view text);

// The one Ed25519 key of `text`, as a client hands over a key it made:
// the text is trimmed, the first line that holds a valid entry is taken
// (blank lines, "#" lines and lines that do not parse are passed over), and
// that entry must be "ssh-ed25519" without options with nothing but white
// space after its line. Its comment is left to the caller to judge.
// ErrNoKey when the text holds no such key.
base::Result<AuthorizedKey> ParseSingleEd25519Key(std::string_view text);

// The entry as one line without line end: options joined with ",", then
// the key type, the base64 blob and the comment, each after one blank; empty
// parts are left out.
std::string FormatAuthorizedKey(const AuthorizedKey& key);

// The wire format of an Ed25519 public key: string "ssh-ed25519", string of
// the 32 key bytes (each string with its 32-bit big-endian length).
std::string Ed25519KeyBlob(const base::Ed25519PublicKey& key);

// The key of an "ssh-ed25519" blob; anything else in the blob is an error.
base::Result<base::Ed25519PublicKey> ParseEd25519KeyBlob(std::string_view blob);

// An entry of the Ed25519 key with no options and the given comment.
AuthorizedKey Ed25519AuthorizedKey(const base::Ed25519PublicKey& key, std::string comment = {});

extern const base::Error ErrNoKey;            // "ssh: no key found"
extern const base::Error ErrKeyTypeMismatch;  // "ssh: key type does not match key data"

}  // namespace torvex::sshkey
