#include "pkg/smtpsubmit/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "pkg/smtpsubmit/error.hpp"

namespace torvex::smtpsubmit {

namespace {

std::string Join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

constexpr std::size_t kWriteChunk = 16384;

base::Error StageError(std::string_view stage, int code, bool temporary, base::Error cause) {
  return Error{std::string(stage), code, temporary, std::move(cause)}.error();
}

}  // namespace

bool capabilityContains(const Capabilities& caps, std::string_view key, std::string_view value) {
  const auto it = caps.find(std::string(key));
  if (it == caps.end()) return false;
  const std::string want = base::ToUpperASCII(value);
  for (std::string_view word : base::Fields(it->second)) {
    if (base::ToUpperASCII(word) == want) return true;
  }
  return false;
}

bool bytesContainsBareNewline(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return true;
  }
  return false;
}

base::Error writeFailure(std::string_view stage, const base::Error& cause) {
  return StageError(stage, 0, true, cause);
}

base::Error readFailure(std::string_view stage, const base::Error& cause) {
  return StageError(stage, 0, cause.as<protocolError>() == nullptr, cause);
}

base::Error replyFailure(std::string_view stage, const Reply& reply) {
  return StageError(stage, reply.code, reply.code >= 400 && reply.code <= 499,
                    base::Error::New(Join(reply.lines, " / ")));
}

base::SteadyTime client::deadline() const { return std::chrono::steady_clock::now() + timeout_; }

void client::resetIO() { start_ = end_ = 0; }

base::Error client::writeLine(std::string_view line) {
  std::string out(line);
  out.append("\r\n");
  return stream_.write_all(out, deadline());
}

base::Result<std::string_view> client::readLine(base::SteadyTime deadline) {
  std::size_t scanned = start_;
  for (;;) {
    const char* lf = static_cast<const char*>(std::memchr(buf_ + scanned, '\n', end_ - scanned));
    if (lf != nullptr) {
      const std::size_t len = static_cast<std::size_t>(lf - (buf_ + start_)) + 1;
      std::string_view line(buf_ + start_, len);
      start_ += len;
      return line;
    }
    scanned = end_;
    if (start_ > 0) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      scanned -= start_;
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == kReaderSize) {
      // The whole buffer without a line end: drop it, as the line is lost.
      start_ = end_ = 0;
      return base::Fail(newProtocolError("oversized SMTP response line"));
    }
    base::Result<std::size_t> n = stream_.read_some(buf_ + end_, kReaderSize - end_, deadline);
    if (!n) return base::Fail(n.error());
    end_ += *n;
  }
}

base::Result<Reply> client::readResponse() {
  const base::SteadyTime until = deadline();
  Reply reply;
  for (std::size_t count = 0;; ++count) {
    if (count == kMaxReplyLines) {
      return base::Fail(newProtocolError("too many SMTP response lines"));
    }
    base::Result<std::string_view> read = readLine(until);
    if (!read) return base::Fail(read.error());
    const std::string_view line = *read;
    if (line.size() < 6 || line.size() > kReaderSize || !line.ends_with("\r\n")) {
      return base::Fail(newProtocolError("malformed or oversized SMTP response"));
    }
    const bool digits = std::all_of(line.begin(), line.begin() + 3,
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (line[3] != ' ' && line[3] != '-')) {
      return base::Fail(newProtocolError("malformed SMTP response code"));
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (count > 0 && code != reply.code) {
      return base::Fail(newProtocolError("inconsistent multiline SMTP response"));
    }
    reply.code = code;
    reply.lines.emplace_back(line.substr(4, line.size() - 6));
    if (line[3] == ' ') return reply;
  }
}

base::Result<Reply> client::expect(std::string_view stage, int code) {
  base::Result<Reply> reply = readResponse();
  if (!reply) return base::Fail(readFailure(stage, reply.error()));
  if (reply->code != code) return base::Fail(replyFailure(stage, *reply));
  return reply;
}

base::Result<Reply> client::command(std::string_view stage, std::initializer_list<int> accepted,
                                    std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail(StageError(stage, 0, false, base::Error::New("SMTP command contains newline")));
  }
  if (base::Error err = writeLine(line)) return base::Fail(writeFailure(stage, err));
  base::Result<Reply> reply = readResponse();
  if (!reply) return base::Fail(readFailure(stage, reply.error()));
  if (std::find(accepted.begin(), accepted.end(), reply->code) == accepted.end()) {
    return base::Fail(replyFailure(stage, *reply));
  }
  return reply;
}

base::Result<Capabilities> client::ehlo(std::string_view name) {
  base::Result<Reply> reply = command("ehlo", {250}, "EHLO " + std::string(name));
  if (!reply) return base::Fail(reply.error());
  Capabilities caps;
  for (std::size_t i = 1; i < reply->lines.size(); ++i) {
    const std::vector<std::string_view> words = base::Fields(reply->lines[i]);
    if (words.empty()) continue;
    std::string value;
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (w > 1) value.push_back(' ');
      value.append(words[w]);
    }
    caps[base::ToUpperASCII(words[0])] = std::move(value);
  }
  return caps;
}

base::Error client::authLogin(std::string_view username, std::string_view password) {
  constexpr std::string_view kStage = "auth";
  if (base::Result<Reply> r = command(kStage, {334}, "AUTH LOGIN"); !r) return r.error();
  if (base::Result<Reply> r = command(kStage, {334}, base::Base64Encode(username)); !r) {
    return r.error();
  }
  if (base::Result<Reply> r = command(kStage, {235}, base::Base64Encode(password)); !r) {
    return r.error();
  }
  return {};
}

base::Error client::writeMessage(std::string_view message) {
  constexpr std::string_view kStage = "data_write";
  if (message.empty() || message.size() > kMaxMessageSize) {
    return StageError(kStage, 0, false, base::Error::New("message size outside allowed range"));
  }
  if (bytesContainsBareNewline(message)) {
    return StageError(kStage, 0, false, base::Error::New("message contains bare CR or LF"));
  }
  // Pieces go out through a small buffer: one write per line would make a
  // TLS record of every line.
  const base::SteadyTime until = deadline();
  std::string piece;
  piece.reserve(kWriteChunk + 3);
  auto put = [&](std::string_view bytes) -> base::Error {
    piece.append(bytes);
    if (piece.size() < kWriteChunk) return {};
    base::Error err = stream_.write_all(piece, until);
    piece.clear();
    return err;
  };
  std::string_view rest = message;
  if (rest.ends_with("\r\n")) rest.remove_suffix(2);
  for (;;) {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    if (line.starts_with('.')) {
      if (base::Error err = put(".")) return writeFailure(kStage, err);
    }
    while (!line.empty()) {
      const std::string_view part = line.substr(0, kWriteChunk);
      if (base::Error err = put(part)) return writeFailure(kStage, err);
      line.remove_prefix(part.size());
    }
    if (base::Error err = put("\r\n")) return writeFailure(kStage, err);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  piece.append(".\r\n");
  if (base::Error err = stream_.write_all(piece, until)) return writeFailure(kStage, err);
  return {};
}

}  // namespace torvex::smtpsubmit
