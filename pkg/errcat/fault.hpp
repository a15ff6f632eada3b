// Catalogue faults: an error value carrying one catalogue entry, so that a
// caller reacts to the code, key or hint instead of parsing messages.
//
//   base::Error err = errcat::New("auth.failed", {{"detail", out}}, cause).ToError();
//   if (const errcat::Fault* f = err.as<errcat::Fault>()) { ... f->Hint ... }
//   err.is(cause_sentinel);  // still true: the fault wraps its cause
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/errcat/catalog.hpp"

namespace torvex::errcat {

struct Fault : Spec {
  // Free-form details; empty means none.
  std::map<std::string, std::string> Details;
  base::Error Cause;

  // "[CODE] key: cause", "[CODE] key" without a cause; a fault with neither
  // key nor code reads as its cause, or "torvex fault". Details and the
  // entry's other members never appear in the text.
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] const base::Error& Unwrap() const { return Cause; }

  // The fault as an error: its text, itself as the typed payload that
  // as<Fault>() finds, and wrapping the cause so that is() sees through it.
  [[nodiscard]] base::Error ToError() const;
};

// The fault of catalogue key `key` (its first entry); a key the catalogue
// does not know gets the fallback entry "SYNC-0000" with the key itself,
// severity ERROR, hint RETRY_LOCAL and the diagnostic "Unexpected error".
// The details are copied. Never fails.
Fault New(std::string_view key, const std::map<std::string, std::string>& details = {},
          base::Error cause = {});

}  // namespace torvex::errcat
