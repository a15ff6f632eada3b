// Edit passports: the metadata a client puts into the comment of a
// Subversion lock, "torvex.edit-passport/v1 " followed by one JSON object.
// The server only reads passports; it never writes one into a lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::passport {

inline constexpr std::string_view kCommentPrefix = "torvex.edit-passport/v1 ";

// An instant as the passport wrote it: the UTC instant and the numeric
// offset it was given with, so that the canonical form can be written back
// exactly. A missing or null time is the zero instant at offset zero.
struct Instant {
  base::Time utc;
  int offset_minutes = 0;  // east of UTC; zero for "Z" and "+00:00" alike

  [[nodiscard]] bool is_set() const { return !utc.is_zero(); }
  friend bool operator==(const Instant&, const Instant&) = default;
};

struct Metadata {
  std::string acquisition_id;  // empty: an ordinary passport
  std::string passport_id;
  std::string instance_uid;
  std::string previous_token;  // opaque
  std::string realm_id;
  Instant issued_at;
  Instant expires_at;
  Instant hard_expires_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using M = Metadata;
    return std::tuple{Member("acquisition_id", &M::acquisition_id, kOmitEmpty),
                      Member("passport_id", &M::passport_id),
                      Member("instance_uid", &M::instance_uid),
                      Member("previous_token", &M::previous_token, kOmitEmpty),
                      Member("realm_id", &M::realm_id, kOmitEmpty),
                      Member("issued_at", &M::issued_at),
                      Member("expires_at", &M::expires_at),
                      Member("hard_expires_at", &M::hard_expires_at)};
  }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Reads a lock comment. Accepted only when it starts with kCommentPrefix,
// the rest reads leniently as one Metadata object (unknown members ignored,
// names matched regardless of case), and passport_id, instance_uid,
// expires_at and hard_expires_at are present. Nothing else is checked. On
// refusal the metadata is all zero.
std::pair<Metadata, bool> ParseComment(std::string_view comment);

// kCommentPrefix and the compact encoding of `m`: members in declared
// order without white space, times with the offset they were read with.
std::string CanonicalComment(const Metadata& m);

// True when the comment is a passport written exactly in canonical form.
bool IsCanonicalComment(std::string_view comment);

// issued_at set, expires_at after it, hard_expires_at not before expires_at.
bool HasConsistentLifetime(const Metadata& m);

// passport_id and instance_uid, and realm_id when present, parse as UUIDs
// in any form a UUID parser accepts.
bool HasParseableIdentity(const Metadata& m);

// passport_id and instance_uid, and acquisition_id and realm_id when
// present, are canonical lower-case UUIDs.
bool HasCanonicalIdentity(const Metadata& m);

namespace detail {
int OffsetMinutes(std::string_view rfc3339);
std::string FormatInstant(const Instant& t);
}  // namespace detail

}  // namespace torvex::passport

namespace torvex::base::json {

template <>
struct Codec<passport::Instant> {
  static std::string_view type_name() { return "time"; }
  static Error read(Reader& in, passport::Instant& out);
  static void write(Writer& w, const passport::Instant& v);
  static bool is_empty(const passport::Instant&) { return false; }
};

}  // namespace torvex::base::json
