/*
 * Turns the comment of a lock into Metadata and back, and offers separate checks on the result.
 * ParseComment strips the prefix and decodes the JSON, with times passing through the Instant
 * codec, which keeps the offset beside the UTC instant. CanonicalComment encodes the same members
 * again, and IsCanonicalComment joins the two by comparing that output with its input. The
 * lifetime and identity checks are not run while parsing, so a caller has to ask for them.
 */
#include "pkg/passport/metadata.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/uuid.hpp"

namespace torvex::passport {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Canonical(std::string_view id) { return base::IsCanonicalUuid(id); }
bool Parses(std::string_view id) { return base::ParseUuid(id).has_value(); }

}  // namespace

namespace detail {

// The zone of an RFC 3339 text that already parsed: "Z" or "±hh:mm".
int OffsetMinutes(std::string_view text) {
  // The length test also keeps text.size() - 6 below from wrapping around.
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return 0;
  std::string_view zone = text.substr(text.size() - 6);
  if ((zone[0] != '+' && zone[0] != '-') || !Digit(zone[1]) || !Digit(zone[2]) ||
      zone[3] != ':' || !Digit(zone[4]) || !Digit(zone[5])) {
    return 0;
  }
  // "-05:00" gives (0 * 10 + 5) * 60 + 0 = 300, returned as -300.
  const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[4] - '0') * 10 +
                      (zone[5] - '0');
  return zone[0] == '-' ? -minutes : minutes;
}

std::string FormatInstant(const Instant& t) {
  if (t.offset_minutes == 0) return base::FormatRFC3339(t.utc);
  // The wall clock at the offset, written with that offset in place of "Z".
  std::string local =
      base::FormatRFC3339(t.utc.add(std::chrono::minutes(t.offset_minutes)));
  // Drops the "Z": 10:00:00Z at offset 150 was shifted to 12:30:00Z and ends as 12:30:00+02:30.
  local.pop_back();
  // The sign is written apart because / and % of a negative number would both carry it.
  const int m = std::abs(t.offset_minutes);
  return local + fmt::format("{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
}

}  // namespace detail

std::pair<Metadata, bool> ParseComment(std::string_view comment) {
  if (!comment.starts_with(kCommentPrefix)) return {Metadata{}, false};
  Metadata m;
  // A refusal returns a fresh Metadata, so members decoded before the failure do not reach the
  // caller.
  if (base::json::Decode(comment.substr(kCommentPrefix.size()), m, base::json::Mode::kLenient) ||
      m.passport_id.empty() || m.instance_uid.empty() || !m.expires_at.is_set() ||
      !m.hard_expires_at.is_set()) {
    return {Metadata{}, false};
  }
  return {std::move(m), true};
}

std::string CanonicalComment(const Metadata& m) {
  base::Result<std::string> json = base::json::EncodeCompact(m, base::json::Html::kEscape);
  // Only a time that cannot be written fails; no comment equals this then.
  if (!json) return {};
  return std::string(kCommentPrefix) + *json;
}

bool IsCanonicalComment(std::string_view comment) {
  auto [m, ok] = ParseComment(comment);
  // White space, member order and unknown members are not kept in m, so a comment that differs in
  // them fails the comparison.
  return ok && CanonicalComment(m) == comment;
}

bool HasConsistentLifetime(const Metadata& m) {
  // Compares UTC instants; the offsets play no part.
  return m.issued_at.is_set() && m.expires_at.utc > m.issued_at.utc &&
         m.hard_expires_at.utc >= m.expires_at.utc;
}

bool HasParseableIdentity(const Metadata& m) {
  return Parses(m.passport_id) && Parses(m.instance_uid) &&
         (m.realm_id.empty() || Parses(m.realm_id));
}

bool HasCanonicalIdentity(const Metadata& m) {
  return Canonical(m.passport_id) && Canonical(m.instance_uid) &&
         (m.acquisition_id.empty() || Canonical(m.acquisition_id)) &&
         (m.realm_id.empty() || Canonical(m.realm_id));
}

}  // namespace torvex::passport

namespace torvex::base::json {

Error Codec<passport::Instant>::read(Reader& in, passport::Instant& out) {
  std::string text;
  if (Error err = in.read_string(text, type_name())) return err;
  Result<Time> t = ParseRFC3339(text);
  if (!t) return in.value_error(t.error());
  out.utc = *t;
  out.offset_minutes = passport::detail::OffsetMinutes(text);
  return {};
}

void Codec<passport::Instant>::write(Writer& w, const passport::Instant& v) {
  w.string(passport::detail::FormatInstant(v));
}

}  // namespace torvex::base::json
