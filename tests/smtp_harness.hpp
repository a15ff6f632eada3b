// A real SMTP relay for tests (aiosmtpd under /usr/bin/python3) and the
// test certificates it and its clients need.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/time.hpp"

namespace torvex::testing {

// A test CA and a relay certificate signed by it, made with openssl in
// `dir`. Paths to PEM files; `ca_pem` is the CA certificate's text.
struct TestPKI {
  std::string ca_cert;
  std::string ca_key;
  std::string relay_cert;
  std::string relay_key;
  std::string ca_pem;
};

// The relay certificate names `dns_name` (and 127.0.0.1).
base::Result<TestPKI> MakeTestPKI(const std::string& dir, const std::string& dns_name);

struct SinkOptions {
  enum class Mode { kPlain, kStartTLS, kImplicit };
  Mode mode = Mode::kPlain;
  std::string cert;  // the relay's certificate and key, for the TLS modes
  std::string key;
  std::string user;  // empty: no AUTH
  std::string password;
  std::string mechanisms = "PLAIN,LOGIN";  // offered to a client that logs in
  int accept_only = -1;  // when 0 or more: every later message is refused with 554
  // Recipients whose RCPT TO is answered with the reply given ("550 5.1.1 no").
  std::vector<std::pair<std::string, std::string>> refuse;
};

// One message as the relay received it.
struct ReceivedMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string content;  // the raw bytes of DATA, dot-unstuffed, CR LF kept
  bool authenticated = false;
  std::string mechanism;  // the AUTH mechanism used, or empty
};

class SmtpSink {
 public:
  // Starts the relay keeping its messages in `dir` (which must exist) and
  // waits until it accepts connections.
  static base::Result<SmtpSink> Start(const std::string& dir, const SinkOptions& options);

  SmtpSink(SmtpSink&&) noexcept = default;
  SmtpSink& operator=(SmtpSink&&) noexcept = default;
  ~SmtpSink();

  [[nodiscard]] int port() const { return port_; }
  // "127.0.0.1:<port>".
  [[nodiscard]] std::string address() const;
  // Every message received so far, in arrival order.
  [[nodiscard]] base::Result<std::vector<ReceivedMessage>> messages() const;
  // The messages once there are at least `count`; an error naming the
  // count when they are not there within `bound`.
  [[nodiscard]] base::Result<std::vector<ReceivedMessage>> WaitFor(std::size_t count,
                                                                   base::Duration bound) const;
  // Ends the relay and waits for it.
  base::Error stop();

 private:
  SmtpSink() = default;
  std::string dir_;
  int port_ = 0;
  base::Fd control_;  // the relay's standard input; closing it ends the relay
  std::unique_ptr<base::Process> process_;
};

// Runs /usr/bin/python3 with `args`, standard input `input`; the standard
// output, or the failure with standard error's text.
base::Result<std::string> RunPython(const std::vector<std::string>& args, const std::string& input);

}  // namespace torvex::testing
