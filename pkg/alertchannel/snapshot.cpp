/*
 * Holds the rules a stored alert snapshot must meet and the decoder that applies them. Decode
 * limits the size, parses exactly one JSON value and passes the result to Validate, which checks
 * the header and then every incident through ValidKey and ValidText. The first broken rule ends
 * the check with an error.
 */
#include "pkg/alertchannel/snapshot.hpp"

#include <set>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace torvex::alertchannel {

namespace {

bool KeyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool KeyRest(char c) { return KeyStart(c) || c == '.' || c == '_' || c == ':' || c == '-'; }

// Covers both control ranges and DEL, so tabs and line breaks are refused in alert text as well.
bool ControlRune(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool ValidKey(std::string_view key) {
  // The limit counts bytes, and the first character must be a letter or digit: "a-b" passes, "-ab"
  // does not.
  if (key.empty() || key.size() > 128 || !KeyStart(key.front())) return false;
  for (char c : key.substr(1)) {
    if (!KeyRest(c)) return false;
  }
  return true;
}

bool ValidText(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Rune r = base::DecodeRune(text, pos);
    // An invalid sequence returns before its size is used to move on.
    if (!r.valid || ControlRune(r.code)) return false;
    pos += r.size;
  }
  return true;
}

base::Error Snapshot::Validate(std::string_view realm) const {
  if (schema != kSchema || realm_id != realm || generation < 1 || incidents.size() > MaxRecords) {
    return base::Error::New("invalid alert snapshot");
  }
  if (base::Result<base::Uuid> id = base::ParseUuid(realm); !id) return id.error();
  if (base::Result<base::Uuid> id = base::ParseUuid(epoch); !id) return id.error();
  // The sets hold views into the incidents, which is sound because the list does not change during
  // the loop.
  std::set<std::string_view> ids;
  std::set<std::string_view> keys;
  for (const Incident& incident : incidents) {
    if (base::Result<base::Uuid> id = base::ParseUuid(incident.id); !id) return id.error();
    // A failed insert means that an earlier incident has the same ID or key. Equal first_seen and
    // changed_at are accepted, as a new incident starts that way.
    if (!ids.insert(incident.id).second || !keys.insert(incident.key).second ||
        !ValidKey(incident.key) || incident.version < 1 || !ValidText(incident.text) ||
        incident.first_seen.is_zero() || incident.changed_at < incident.first_seen) {
      return base::Error::New("invalid alert incident");
    }
    if (incident.status != kStatusActive && incident.status != kStatusResolved) {
      return base::Error::New("invalid alert status");
    }
    if (incident.severity != kSeverityInfo && incident.severity != kSeverityWarning &&
        incident.severity != kSeverityError) {
      return base::Error::New("invalid alert severity");
    }
  }
  return {};
}

base::Result<Snapshot> Decode(std::string_view bytes, std::string_view realm_id) {
  // The size is tested before parsing, so oversized input costs no decoding.
  if (bytes.size() > MaxBytes) return base::Fail(base::Error::New("alert snapshot too large"));
  Snapshot snapshot;
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, snapshot);
  if (!end) return base::Fail(end.error());
  // DecodeFirst stops after one value, so whatever follows it has to be ruled out separately.
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("trailing alert data"));
  }
  if (base::Error err = snapshot.Validate(realm_id)) return base::Fail(err);
  return snapshot;
}

}  // namespace torvex::alertchannel
