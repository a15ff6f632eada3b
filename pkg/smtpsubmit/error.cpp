/*
 * Builds the base::Error for each failure payload and reads the retry flag back; the payload
 * travels inside the error, where err.as finds it.
 */
#include "pkg/smtpsubmit/error.hpp"

#include <fmt/format.h>

namespace torvex::smtpsubmit {

base::Error Error::error() const {
  std::string text = Code != 0 ? fmt::format("SMTP {}: server returned {}: {}", Stage, Code, Err)
                               : fmt::format("SMTP {}: {}", Stage, Err);
  return base::Error::Typed(*this, std::move(text), Err);
}

bool IsTemporary(const base::Error& err) {
  const Error* e = err.as<Error>();
  // Without an Error payload, as with a bare protocolError, the answer is false.
  return e != nullptr && e->Temporary;
}

base::Error protocolError::error() const { return base::Error::Typed(*this, message); }

base::Error newProtocolError(std::string_view message) {
  return protocolError{std::string(message)}.error();
}

}  // namespace torvex::smtpsubmit
