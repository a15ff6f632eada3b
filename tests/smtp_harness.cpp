/*
 * Starts the outside programs the SMTP tests depend on and reads back what they leave. One-shot
 * commands (openssl, python3) go through Run, which feeds standard input, captures output and
 * gives up after a time bound. The relay is a long-lived child held by SmtpSink: Start turns the
 * options into arguments, spawns the script and blocks until it prints its port. Mails don't come
 * back over a pipe; the relay leaves numbered JSON files in its directory, which messages()
 * decodes and WaitFor polls. Closing the relay's standard input is the signal to end, and stop()
 * then collects the exit status.
 */
#include "tests/smtp_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/child_testing.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/duration.hpp"

#ifndef TORVEX_SMTP_SINK_SCRIPT
#error "TORVEX_SMTP_SINK_SCRIPT names tests/smtp_sink.py"
#endif

namespace torvex::testing {

namespace {

constexpr std::string_view kPython = "/usr/bin/python3";
constexpr std::string_view kOpenSSL = "/usr/bin/openssl";

base::Result<std::string> Run(const std::string& path, const std::vector<std::string>& args,
                              const std::string& input) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  cmd.stdin_from = base::Input::Bytes(input);
  cmd.stdout_to = base::Output::Capture(1 << 24);
  cmd.stderr_to = base::Output::Capture(1 << 16);
  cmd.own_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::testing::kChildBound);
  base::Result<base::CommandResult> r = cmd.run(ctx);
  if (!r) return base::Fail(r.error());
  // Tested before the exit status, so that a child stopped by the time bound is reported with the
  // bound and not as an ordinary failed command.
  if (r->state.context_error) {
    return base::Fail(base::Errorf("{} still running after {}; killed", path,
                                   base::FormatDuration(base::testing::kChildBound)));
  }
  if (base::Error err = r->error()) return base::Fail(err.wrap(path + ": " + r->stderr_data));
  return r->stdout_data;
}

base::Result<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}", path));
  std::ostringstream out;
  // For an empty file this inserts no characters and sets failbit on out; str() still returns the
  // empty string, so an empty file is a valid result.
  out << in.rdbuf();
  return out.str();
}

// The shape of one message-N.json. original_content is Base64 text, so messages() decodes it once
// more before it becomes ReceivedMessage::content.
struct StoredMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string original_content;
  bool authenticated = false;
  std::string mechanism;
  static auto json_members() {
    using base::json::Member;
    using T = StoredMessage;
    return std::tuple{Member("mail_from", &T::mail_from), Member("rcpt_tos", &T::rcpt_tos),
                      Member("original_content", &T::original_content),
                      Member("authenticated", &T::authenticated),
                      Member("mechanism", &T::mechanism)};
  }
};

}  // namespace

base::Result<std::string> RunPython(const std::vector<std::string>& args, const std::string& input) {
  return Run(std::string(kPython), args, input);
}

base::Result<TestPKI> MakeTestPKI(const std::string& dir, const std::string& dns_name) {
  // Filled by position, so the order must follow the fields of TestPKI. ca_pem stays empty until
  // the certificate exists and can be read back.
  TestPKI pki{dir + "/ca.pem", dir + "/ca.key", dir + "/relay.pem", dir + "/relay.key", ""};
  const std::string csr = dir + "/relay.csr";
  const std::string ext = dir + "/relay.ext";
  {
    // The inner scope closes the stream, which flushes the file before openssl reads it in the
    // last step.
    std::ofstream out(ext);
    out << "subjectAltName=DNS:" << dns_name << ",IP:127.0.0.1\n"
        << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  const std::string openssl(kOpenSSL);
  // The order matters: the self-signed CA first, then the relay's key and signing request, then
  // the CA's signature on that request, which reads files from both earlier steps. The -nodes flag
  // leaves the keys unencrypted, so that openssl doesn't ask for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", pki.ca_key, "-out", pki.ca_cert, "-days", "2", "-subj", "/CN=torvex test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       pki.relay_key, "-out", csr, "-subj", "/CN=" + dns_name},
      {"x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", pki.ca_key, "-CAcreateserial",
       "-out", pki.relay_cert, "-days", "2", "-extfile", ext},
  };
  for (const auto& args : steps) {
    if (base::Result<std::string> r = Run(openssl, args, ""); !r) return base::Fail(r.error());
  }
  base::Result<std::string> pem = Slurp(pki.ca_cert);
  if (!pem) return base::Fail(pem.error());
  pki.ca_pem = *pem;
  return pki;
}

base::Result<SmtpSink> SmtpSink::Start(const std::string& dir, const SinkOptions& options) {
  // Indexed by the value of SinkOptions::Mode, so both lists must keep the same order: kStartTLS
  // is 1 and picks "starttls".
  static constexpr std::string_view kModes[] = {"plain", "starttls", "implicit"};
  std::vector<std::string> args = {TORVEX_SMTP_SINK_SCRIPT, "--dir", dir, "--mode",
                                   std::string(kModes[static_cast<int>(options.mode)])};
  if (!options.cert.empty()) args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
  for (const auto& [address, reply] : options.refuse) {
    args.insert(args.end(), {"--refuse", address + "=" + reply});
  }
  // Zero is a real limit and is passed on; the default of -1 leaves the option out.
  if (options.accept_only >= 0) {
    args.insert(args.end(), {"--accept-only", std::to_string(options.accept_only)});
  }
  if (!options.user.empty()) {
    args.insert(args.end(), {"--user", options.user, "--password", options.password,
                             "--mechanisms", options.mechanisms});
  }
  base::Result<base::Pipe> in = base::MakePipe();
  if (!in) return base::Fail(in.error());
  base::Result<base::Pipe> out = base::MakePipe();
  if (!out) return base::Fail(out.error());
  base::Command cmd;
  cmd.path = std::string(kPython);
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1"};
  // The child gets the read end of one pipe and the write end of the other, and the parent closes
  // its own copies after the start. If the parent kept the write end open, the output would not
  // end when the relay exits early.
  cmd.stdin_from = base::Input::FromFd(in->read.get());
  cmd.stdout_to = base::Output::ToFd(out->write.get());
  cmd.stderr_to = base::Output::ToFd(STDERR_FILENO);
  base::Result<base::Process> process = cmd.start(base::Background());
  if (!process) return base::Fail(process.error());
  (void)in->read.close();
  (void)out->write.close();

  SmtpSink sink;
  sink.dir_ = dir;
  sink.control_ = std::move(in->write);
  sink.process_ = std::make_unique<base::Process>(*std::move(process));
  // The first line says the relay is up; an early end of the output means
  // it failed to start (its reason went to standard error).
  base::Result<std::string> ready =
      base::testing::ReadWithin(out->read.get(), '\n', "ready line from the SMTP sink");
  // Killed before stop(), so that the wait there doesn't depend on a hung script noticing its
  // closed input.
  if (!ready) {
    (void)sink.process_->signal(SIGKILL);
    (void)sink.stop();
    return base::Fail(ready.error());
  }
  const std::string line = ready->ends_with('\n') ? ready->substr(0, ready->size() - 1) : *ready;
  if (!line.starts_with("ready ")) {
    (void)sink.stop();
    return base::Fail(base::Errorf("SMTP sink did not start: {}", line));
  }
  // "ready " is six characters, so "ready 40125" gives port 40125.
  sink.port_ = std::stoi(line.substr(6));
  return sink;
}

// A moved-from sink has a null process_, so stop() returns at once and the relay is ended by its
// new owner.
SmtpSink::~SmtpSink() { (void)stop(); }

std::string SmtpSink::address() const { return "127.0.0.1:" + std::to_string(port_); }

base::Error SmtpSink::stop() {
  // Makes a second call harmless: process_ is reset after the first wait, even a failed one, and
  // later calls return no error. The input is closed before the wait, because that is what tells
  // the relay to end.
  if (!process_) return {};
  (void)control_.close();
  base::Result<base::ProcessState> state = base::testing::WaitWithin(*process_, "SMTP sink");
  process_.reset();
  if (!state) return state.error();
  return base::ExitError(*state);
}

base::Result<std::vector<ReceivedMessage>> SmtpSink::WaitFor(std::size_t count,
                                                             base::Duration bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Read before the deadline is looked at, so even a zero bound gets one try. A failed read
    // counts as "not there yet" and is tried again; if time runs out its error is dropped and the
    // message reports 0 mails.
    base::Result<std::vector<ReceivedMessage>> got = messages();
    if (got && got->size() >= count) return got;
    if (std::chrono::steady_clock::now() > until) {
      return base::Fail(base::Errorf("waited {} for {} mails at the relay, {} there",
                                     base::FormatDuration(bound), count, got ? got->size() : 0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Result<std::vector<ReceivedMessage>> SmtpSink::messages() const {
  std::vector<ReceivedMessage> out;
  // Files are numbered from 1 without gaps. The first missing number ends the scan, so an empty
  // directory gives an empty list and not an error.
  for (int n = 1;; ++n) {
    const std::string path = dir_ + "/message-" + std::to_string(n) + ".json";
    if (::access(path.c_str(), F_OK) != 0) break;
    base::Result<std::string> data = Slurp(path);
    if (!data) return base::Fail(data.error());
    StoredMessage stored;
    if (base::Error err = base::json::Decode(*data, stored, base::json::Mode::kStrict)) {
      return base::Fail(err);
    }
    base::Result<std::string> content = base::Base64Decode(stored.original_content);
    if (!content) return base::Fail(content.error());
    out.push_back({stored.mail_from, stored.rcpt_tos, *content, stored.authenticated,
                   stored.mechanism});
  }
  return out;
}

}  // namespace torvex::testing
