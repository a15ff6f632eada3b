// One SMTP dialogue over a connection: reply reading with its limits, the
// commands and how their failures are classified. Submit drives it; the
// fuzz target feeds readResponse.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "pkg/smtpsubmit/conn.hpp"

namespace torvex::smtpsubmit {

inline constexpr std::size_t kReaderSize = 8192;      // also the longest reply line, CR LF included
inline constexpr std::size_t kMaxReplyLines = 64;
inline constexpr std::size_t kMaxMessageSize = 262'144;

// One reply: its code and the text of each line after the code and the
// separator.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
};

// EHLO keywords in upper case with the rest of their line.
using Capabilities = std::map<std::string, std::string>;

// Whether one of the blank-separated words of `key`'s value is `value`,
// letter case ignored.
bool capabilityContains(const Capabilities& caps, std::string_view key, std::string_view value);

// Every LF preceded by CR and every CR followed by LF.
bool bytesContainsBareNewline(std::string_view data);

class client {
 public:
  client(Stream& stream, base::Duration command_timeout) : stream_(stream), timeout_(command_timeout) {}

  // Drops whatever was read ahead: bytes that arrived before a TLS upgrade
  // must never be taken as replies after it.
  void resetIO();

  // The line and CR LF in one write, within the command time-out.
  base::Error writeLine(std::string_view line);

  // One reply within the command time-out. Malformed replies are
  // protocolError values; read failures are returned unchanged.
  base::Result<Reply> readResponse();

  // Writes `line` (refused with "SMTP command contains newline" before
  // anything is written when it holds CR or LF) and reads the reply, whose
  // code must be one of `accepted`. Failures are Error values of `stage`.
  base::Result<Reply> command(std::string_view stage, std::initializer_list<int> accepted,
                              std::string_view line);
  // Reads one reply whose code must be `code`.
  base::Result<Reply> expect(std::string_view stage, int code);

  // EHLO with `name`; the capabilities of the reply.
  base::Result<Capabilities> ehlo(std::string_view name);
  // The AUTH LOGIN dialogue; failures are of stage "auth".
  base::Error authLogin(std::string_view username, std::string_view password);
  // The message, dot-stuffed and terminated, written piece by piece within
  // one command time-out. Failures are of stage "data_write": a message
  // that is empty, larger than 262,144 bytes or holds a bare CR or LF is
  // refused before anything is written, permanently (it would fail the
  // same way every time); a failed write is temporary.
  base::Error writeMessage(std::string_view message);

 private:
  // One line up to LF from the read-ahead buffer; a line that does not fit
  // the buffer is "oversized SMTP response line".
  base::Result<std::string_view> readLine(base::SteadyTime deadline);
  [[nodiscard]] base::SteadyTime deadline() const;

  Stream& stream_;
  base::Duration timeout_;
  char buf_[kReaderSize];
  std::size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
};

// The classification of a failed step.
base::Error writeFailure(std::string_view stage, const base::Error& cause);
base::Error readFailure(std::string_view stage, const base::Error& cause);
base::Error replyFailure(std::string_view stage, const Reply& reply);

}  // namespace torvex::smtpsubmit
