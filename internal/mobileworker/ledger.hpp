// The mobile program's operation ledger: one directory holding a record per
// upload request id, the requests' lock files and, beside them, the
// diagnostic error log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"

namespace torvex::mobileworker {

inline constexpr std::string_view kLedgerDir = "/var/torvex-mobile/ledger";

// Stored states of a record; "UNKNOWN" is only ever reported.
inline constexpr std::string_view kStateCommitting = "COMMITTING";
inline constexpr std::string_view kStateCommitted = "COMMITTED";
inline constexpr std::string_view kStateRejected = "REJECTED";

// What is known of one upload request.
struct Record {
  // Every commit of the committer carries the request id as the revision
  // property "torvex:request-id", so the log proves whether it happened.
  bool recovery_fenced = false;
  std::string outcome;  // only "NAME_TAKEN_SAME" is stored
  bool no_changes = false;
  std::int64_t before_revision = 0;  // the log search starts after it
  std::string operation;             // "UPLOAD_OBJECT", "UPLOAD_TREE" or empty (older records)
  std::int64_t size = 0;
  int file_count = 0;
  std::string request_id;
  std::string client_id;
  std::string repo_id;
  std::string path;
  std::string payload_hash;
  std::string state;
  std::int64_t revision = 0;
  std::string final_path;
  base::Time updated_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Record;
    return std::tuple{Member("recovery_fenced", &R::recovery_fenced, kOmitEmpty),
                      Member("outcome", &R::outcome, kOmitEmpty),
                      Member("no_changes", &R::no_changes, kOmitEmpty),
                      Member("before_revision", &R::before_revision, kOmitEmpty),
                      Member("operation", &R::operation, kOmitEmpty),
                      Member("size", &R::size, kOmitEmpty),
                      Member("file_count", &R::file_count, kOmitEmpty),
                      Member("request_id", &R::request_id),
                      Member("client_id", &R::client_id),
                      Member("repo_id", &R::repo_id),
                      Member("path", &R::path),
                      Member("payload_hash", &R::payload_hash),
                      Member("state", &R::state),
                      Member("revision", &R::revision, kOmitEmpty),
                      Member("final_path", &R::final_path, kOmitEmpty),
                      Member("updated_at", &R::updated_at)};
  }
  friend bool operator==(const Record&, const Record&) = default;
};

// The stored form: two blanks per level, "<", ">" and "&" escaped, one
// final line feed.
base::Result<std::string> encodeLedgerRecord(const Record& record);

struct Ledger {
  std::string Dir;  // created on demand, mode 0700

  // The record of `request_id`, or none when it has no file. Read
  // leniently: members it does not know are ignored.
  [[nodiscard]] base::Result<std::optional<Record>> Lookup(std::string_view request_id) const;

  // Stamps `updated_at` and replaces the record's file atomically; on
  // failure the older record stays as it was.
  [[nodiscard]] base::Error Put(Record& record) const;

  // Takes the request's lock without waiting: a lock held elsewhere fails
  // at once with the system's would-block error. The lock lasts until the
  // returned file is closed; its file stays on disk.
  [[nodiscard]] base::Result<base::Fd> lockOperation(std::string_view request_id) const;

  // Appends one line with the full cause of a failure that needs an
  // administrator to "errors.log" in Dir. It never fails its caller: when
  // the directory cannot be made, the log's lock stays busy for 250 ms or
  // the append fails, the line is dropped.
  void LogError(std::string_view request_id, std::string_view client_id, std::string_view operation,
                std::string_view cause) const;
};

}  // namespace torvex::mobileworker
