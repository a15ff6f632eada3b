/*
 * Builds faults from catalogue entries found by key and turns them into typed errors whose text
 * joins code, key and cause.
 */
#include "pkg/errcat/fault.hpp"

#include <utility>

namespace torvex::errcat {

std::string Fault::Error() const {
  if (!Key.empty() || !Code.empty()) {
    std::string text = "[" + Code + "] " + Key;
    if (Cause) text += ": " + Cause.text();
    return text;
  }
  return Cause ? Cause.text() : "torvex fault";
}

base::Error Fault::ToError() const { return base::Error::Typed(*this, Error(), Cause); }

Fault New(std::string_view key, const std::map<std::string, std::string>& details,
          base::Error cause) {
  Fault fault;
  if (const Spec* spec = ByKey(key)) {
    static_cast<Spec&>(fault) = *spec;
  } else {
    // An unknown key is kept in the fault but gets the code, severity, hint and diagnostic of
    // sync.unknown, so the text still names it.
    fault.Code = "SYNC-0000";
    fault.Key = std::string(key);
    fault.Severity = std::string(kSeverityError);
    fault.Hint = std::string(kHintRetryLocal);
    fault.Diagnostic = "Unexpected error";
  }
  fault.Details = details;
  fault.Cause = std::move(cause);
  return fault;
}

}  // namespace torvex::errcat
