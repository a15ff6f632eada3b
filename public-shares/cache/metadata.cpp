/*
 * Turns a cache entry's record into JSON text and back, and checks the form of keys and shard
 * names.
 */
#include "public-shares/cache/metadata.hpp"

#include "base/encoding.hpp"

namespace torvex::publicshares::cache {

const base::Error ErrMetadataInvalid = base::Error::New("public share cache metadata is invalid");

namespace {

bool LowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The length test admits only keys that stand for 32 bytes.
bool validKey(std::string_view key) { return key.size() == 64 && base::HexDecode(key).has_value(); }

bool ShardName(std::string_view name) {
  return name.size() == 2 && LowerHexDigit(name[0]) && LowerHexDigit(name[1]);
}

base::Result<Metadata> ParseMetadata(std::string_view text, std::string_view key) {
  Metadata record;
  // Conditions run left to right, so the fields are read only after a successful decode. MD5 and
  // CreatedAt go unchecked.
  if (base::json::Decode(text, record, base::json::Mode::kLenient) || record.Schema != kMetadataSchema || record.Key != key || record.Size < 0 ||
      record.ExpiresAt.is_zero()) {
    return base::Fail(ErrMetadataInvalid);
  }
  return record;
}

base::Result<std::string> EncodeMetadata(const Metadata& record) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

}  // namespace torvex::publicshares::cache
