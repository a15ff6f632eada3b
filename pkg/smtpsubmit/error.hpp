// How a submission fails: the step, the relay's reply code and whether a
// later retry may succeed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::smtpsubmit {

// The payload of every failure Submit returns; find it with
// err.as<smtpsubmit::Error>() through any wrapping.
struct Error {
  std::string Stage;       // the failed step: "config", "connect", "rcpt_to", ...
  int Code = 0;            // the relay's reply code for an unexpected reply, else 0
  bool Temporary = false;  // whether a later retry may succeed
  base::Error Err;         // the cause

  // "SMTP <stage>: server returned <code>: <cause>", without the code part
  // when Code is 0; the result wraps Err and carries this value.
  [[nodiscard]] base::Error error() const;
};

// True when `err` is, or wraps, an Error whose Temporary is set.
bool IsTemporary(const base::Error& err);

// A reply that breaks the reply syntax: a failure of the relay, not of the
// network, so retrying does not help.
struct protocolError {
  std::string message;

  // The failure with `message` as its text and this value as its payload.
  [[nodiscard]] base::Error error() const;
};

// protocolError{message}.error().
base::Error newProtocolError(std::string_view message);

}  // namespace torvex::smtpsubmit
