// The generation journal: one directory per generation under Root holding
// its record `state.json` and the bytes received so far, `payload.partial`.
// Every change of a record keeps its identity, never lowers the durable byte
// count and follows the state table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::whaleworker {

inline constexpr std::string_view kGenerationSchema = "torvex.vadir-generation/v1";
inline constexpr std::string_view kPayloadPartial = "payload.partial";
inline constexpr std::string_view kWindowLock = ".window.lock";

struct Record {
  std::string Schema;
  vadir::v1::Identity Identity;
  std::string Direction;
  std::string State;
  std::int64_t BytesHave = 0;
  std::int64_t CommitBaseRevision = 0;
  bool CommitBaseKnown = false;
  std::int64_t Revision = 0;
  std::string CreatedAt;
  std::string UpdatedAt;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Record;
    return std::tuple{Member("schema", &R::Schema),
                      Member("identity", &R::Identity),
                      Member("direction", &R::Direction),
                      Member("state", &R::State),
                      Member("bytes_have", &R::BytesHave),
                      Member("commit_base_revision", &R::CommitBaseRevision, kOmitEmpty),
                      Member("commit_base_known", &R::CommitBaseKnown, kOmitEmpty),
                      Member("revision", &R::Revision, kOmitEmpty),
                      Member("created_at", &R::CreatedAt),
                      Member("updated_at", &R::UpdatedAt)};
  }
  friend bool operator==(const Record&, const Record&) = default;
};

// The invariants every stored record holds; the first broken one.
base::Error validateRecord(const Record& record);

// Decodes and checks the text of a `state.json` as Load does (without the
// directory name check).
base::Result<Record> DecodeRecord(std::string_view text);

struct Journal {
  std::string Root;                 // absolute
  std::function<base::Time()> Now;  // unset: the system clock

  // A new generation in its initial state, or the stored one when it has the
  // same identity and direction.
  base::Result<Record> Create(const vadir::v1::Identity& identity,
                              std::string_view direction) const;
  // The stored record; nullopt when the generation does not exist.
  base::Result<std::optional<Record>> Load(std::string_view generation_id) const;
  // Stores the next version of an existing record (callers hold the
  // generation's window lock).
  base::Error Save(Record& next) const;
  // `payload.partial` of the generation, after a Load that did not fail.
  base::Result<std::string> PayloadPath(std::string_view generation_id) const;

  [[nodiscard]] std::string Dir(std::string_view generation_id) const;
  [[nodiscard]] base::Time now() const;
};

// fsync of a directory.
base::Error syncDir(const std::string& dir);

}  // namespace torvex::whaleworker
