/*
 * Runs one SMTP submission as a fixed dialogue that stops at the first step to fail. Settings get
 * their defaults, then settings and request are checked, and only after that is the relay dialled.
 * The dialogue runs from the greeting through EHLO, optional STARTTLS, optional login and the
 * envelope to DATA and QUIT. The capabilities of the latest EHLO decide which login is used.
 * Failures carry a stage name, the reply code or 0, and whether a retry may help.
 */
#include "pkg/smtpsubmit/submit.hpp"

#include <chrono>

#include "base/encoding.hpp"
#include "pkg/smtpsubmit/client.hpp"
#include "pkg/smtpsubmit/conn.hpp"

namespace torvex::smtpsubmit {

namespace {

constexpr std::size_t kMaxMailbox = 254;

// The address is later placed between "<" and ">" in a command line, so a bracket or line end
// inside it would change the command itself.
bool validMailbox(std::string_view address) {
  if (address.empty() || address.size() > kMaxMailbox) return false;
  const std::size_t at = address.find('@');
  // "a@b@c" is refused here: the first search stops at 1, the second starts at 2 and finds 3.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return address.find_first_of("<>\r\n \t") == std::string_view::npos;
}

// Works on a copy, so the caller's settings stay as they were. A zero or negative time-out counts
// as unset.
Config withDefaults(Config config) {
  if (config.ClientName.empty()) config.ClientName = kDefaultClientName;
  if (config.ConnectTimeout <= base::Duration::zero()) config.ConnectTimeout = kDefaultConnectTimeout;
  if (config.CommandTimeout <= base::Duration::zero()) config.CommandTimeout = kDefaultCommandTimeout;
  return config;
}

// Code 0 says that no relay reply stands behind the failure.
base::Error Permanent(std::string_view stage, base::Error cause) {
  return Error{std::string(stage), 0, false, std::move(cause)}.error();
}

// The TLS handshake, bounded by the command time-out or the context's
// deadline, whichever comes first.
base::Error startTLS(const base::Context& ctx, Conn& conn, const Config& config) {
  // One absolute deadline covers the whole handshake, however many reads it takes: with a 20 s
  // time-out and 5 s left in the context, it gets 5 s.
  base::SteadyTime deadline = std::chrono::steady_clock::now() + config.CommandTimeout;
  if (const std::optional<base::SteadyTime> ctx_deadline = ctx.deadline();
      ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  if (base::Error err = conn.upgrade_tls(config.ServerName, config.RootCAs, deadline)) {
    return Error{"tls", 0, isTransientTLSError(err), err}.error();
  }
  return {};
}

// The whole dialogue after the connect.
base::Error Converse(const base::Context& ctx, Conn& conn, const Config& config,
                     const Request& request) {
  client c(conn, config.CommandTimeout);
  // Implicit TLS has the handshake before the greeting, which already arrives encrypted.
  if (config.TLSMode == kTLSImplicit) {
    if (base::Error err = startTLS(ctx, conn, config)) return err;
  }
  c.resetIO();
  if (base::Result<Reply> r = c.expect("greeting", 220); !r) return r.error();
  base::Result<Capabilities> caps = c.ehlo(config.ClientName);
  if (!caps) return caps.error();

  if (config.TLSMode == kTLSStartTLS) {
    // No fallback to plaintext: the call ends before the login could be sent in clear.
    if (!caps->contains("STARTTLS")) {
      return Permanent("starttls", base::Error::New("relay did not advertise STARTTLS"));
    }
    if (base::Result<Reply> r = c.command("starttls", {220}, "STARTTLS"); !r) return r.error();
    if (base::Error err = startTLS(ctx, conn, config)) return err;
    c.resetIO();
    // The first list came unprotected and may differ from the one offered inside TLS, so it is
    // replaced before the login looks at it.
    caps = c.ehlo(config.ClientName);
    if (!caps) return caps.error();
  }

  if (!config.Username.empty()) {
    if (capabilityContains(*caps, "AUTH", "PLAIN")) {
      // The PLAIN token starts with an empty authorization identity: "mailer" and "s3cret-pass"
      // give 1 + 6 + 1 + 11 = 19 bytes before base64.
      std::string token;
      token.push_back('\0');
      token.append(config.Username);
      token.push_back('\0');
      token.append(config.Password);
      if (base::Result<Reply> r = c.command("auth", {235}, "AUTH PLAIN " + base::Base64Encode(token));
          !r) {
        return r.error();
      }
    } else if (capabilityContains(*caps, "AUTH", "LOGIN")) {
      if (base::Error err = c.authLogin(config.Username, config.Password)) return err;
    } else {
      return Permanent("auth", base::Error::New("relay did not advertise AUTH PLAIN or AUTH LOGIN"));
    }
  }

  if (base::Result<Reply> r = c.command("mail_from", {250}, "MAIL FROM:<" + request.EnvelopeFrom + ">");
      !r) {
    return r.error();
  }
  if (base::Result<Reply> r = c.command("rcpt_to", {250, 251}, "RCPT TO:<" + request.Recipient + ">");
      !r) {
    return r.error();
  }
  if (base::Result<Reply> r = c.command("data", {354}, "DATA"); !r) return r.error();
  if (base::Error err = c.writeMessage(request.Message)) return err;
  if (base::Result<Reply> r = c.expect("data_result", 250); !r) return r.error();
  // The message is accepted; a failed goodbye changes nothing.
  (void)c.command("quit", {221}, "QUIT");
  return {};
}

}  // namespace

base::Error validateRequest(const Request& request) {
  if (!validMailbox(request.EnvelopeFrom) || !validMailbox(request.Recipient)) {
    return base::Error::New("invalid SMTP envelope address");
  }
  if (bytesContainsBareNewline(request.Message)) {
    return base::Error::New("message contains bare CR or LF");
  }
  return {};
}

base::Error Submit(const base::Context& ctx, const Config& given, const Request& request) {
  const Config config = withDefaults(given);
  // Both checks come before the dial, so a refused call opens no connection.
  if (base::Error err = ValidateConfig(config)) return Permanent("config", err);
  if (base::Error err = validateRequest(request)) return Permanent("request", err);
  base::Result<std::unique_ptr<Conn>> conn = dialTCP(ctx, config.Address, config.ConnectTimeout);
  if (!conn) return Error{"connect", 0, true, conn.error()}.error();
  return Converse(ctx, **conn, config, request);
}

}  // namespace torvex::smtpsubmit
