// The error catalogue: one fixed table joining a stable public code (such as
// "LOCK-2107") to a dotted key, a severity, a hint for the client, the detail
// fields the error may carry and an English diagnostic. Programs name an
// error by its key and copy code, key and diagnostic into their results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvex::errcat {

using Code = std::string;       // upper-case domain word, "-", four digits
using Key = std::string;        // lower-case dotted key
using Severity = std::string;   // one of the kSeverity values
using Hint = std::string;       // one of the kHint values
using ParamKind = std::string;  // one of the kKind values

inline constexpr std::string_view kSeverityError = "ERROR";
inline constexpr std::string_view kSeverityWarn = "WARN";
inline constexpr std::string_view kSeverityInfo = "INFO";

inline constexpr std::string_view kHintRequireAction = "REQUIRE_ACTION";
inline constexpr std::string_view kHintNone = "NONE";
inline constexpr std::string_view kHintRetry = "RETRY";
inline constexpr std::string_view kHintRetryLocal = "RETRY_LOCAL";
inline constexpr std::string_view kHintRetryBackoff = "RETRY_BACKOFF";
inline constexpr std::string_view kHintAdminOnly = "ADMIN_ONLY";

inline constexpr std::string_view kKindDiagnostic = "diagnostic";
inline constexpr std::string_view kKindIdentifier = "identifier";
inline constexpr std::string_view kKindBytes = "bytes";
inline constexpr std::string_view kKindPath = "path";
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindNumber = "number";
inline constexpr std::string_view kKindTimestamp = "timestamp";

// A detail field an error may carry.
struct Field {
  std::string Name;
  errcat::ParamKind Kind;

  friend bool operator==(const Field&, const Field&) = default;
};

// One catalogue entry. A default-constructed Spec is the empty entry.
struct Spec {
  errcat::Code Code;
  errcat::Key Key;
  errcat::Severity Severity;
  errcat::Hint Hint;
  std::vector<Field> Fields;
  std::string Diagnostic;

  friend bool operator==(const Spec&, const Spec&) = default;
};

// Every entry, in catalogue order.
const std::vector<Spec>& Specs();

// The entry with this key, or nullptr; of two entries with one key the first
// wins.
const Spec* ByKey(std::string_view key);

// The entry with this key, or the empty entry when the key is unknown.
Spec SpecFor(std::string_view key);

}  // namespace torvex::errcat
