/*
 * Stores header lines, reads request bodies within a limit and enforces the order of a response
 * over a sink. SinkResponse starts with status 0, meaning no head yet, and sends its head at most
 * once. Write, Flush and Finish go through WriteHeader(200), which does nothing once a status is
 * fixed; after Abort they return an error instead.
 */
#include "base/http.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace torvex::base {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

const Error ErrAborted = Error::New("http: response aborted");

}  // namespace

const Error ErrBodyTooLarge = Error::New("http: request body too large");

void HTTPHeader::Add(std::string name, std::string value) {
  lines_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeader::Set(std::string name, std::string value) {
  // Del needs the name before it is moved from. The new line goes to the end, not to the old
  // position.
  Del(name);
  Add(std::move(name), std::move(value));
}

void HTTPHeader::Del(std::string_view name) {
  std::erase_if(lines_, [&](const auto& line) { return SameName(line.first, name); });
}

std::string HTTPHeader::Get(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    if (SameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HTTPHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : lines_) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool HTTPHeader::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const auto& line) { return SameName(line.first, name); });
}

std::string HTTPRequest::RemoteAddr() const {
  if (remote_port.empty()) return remote_address;
  if (remote_address.find(':') != std::string::npos) {
    return "[" + remote_address + "]:" + remote_port;
  }
  return remote_address + ":" + remote_port;
}

Result<std::string> ReadBody(const HTTPRequest& request, std::size_t limit) {
  if (!request.body) return std::string();
  // The extra byte tells a full body from one that is too long: with a limit of 10, up to 11 bytes
  // are asked for, 10 pass and 11 fail.
  Result<std::string> body = ReadAtMost(request.body, limit + 1);
  if (!body) return body;
  if (body->size() > limit) return Fail(ErrBodyTooLarge);
  return body;
}

void SinkResponse::WriteHeader(int status) {
  if (status_ != 0 || aborted_) return;
  // The status is fixed even if sending fails, so the head is not tried again. The error is kept
  // because this method returns nothing; later calls of Write, Flush and Finish report it unless
  // the response is aborted.
  status_ = status;
  head_error_ = sink_.SendHead(status, header_);
}

Error SinkResponse::Write(std::string_view bytes) {
  if (aborted_) return ErrAborted;
  WriteHeader(200);
  if (head_error_) return head_error_;
  if (bytes.empty()) return {};
  return sink_.SendBody(bytes);
}

Error SinkResponse::Flush() {
  if (aborted_) return ErrAborted;
  WriteHeader(200);
  if (head_error_) return head_error_;
  return sink_.Flush();
}

void SinkResponse::Abort() {
  if (aborted_) return;
  // The flag keeps the sink from being aborted twice and, when no head was sent yet, keeps one
  // from being sent later.
  aborted_ = true;
  sink_.Abort();
}

Error SinkResponse::Finish() {
  if (aborted_) return ErrAborted;
  WriteHeader(200);
  return head_error_;
}

}  // namespace torvex::base
