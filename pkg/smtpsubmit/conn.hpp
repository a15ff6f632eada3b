// The relay connection: a non-blocking TCP socket, optionally wrapped in
// TLS, whose every read and write waits only until its deadline or until the
// caller's context ends.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/smtpsubmit/cert_pool.hpp"

namespace torvex::smtpsubmit {

// Bytes in and out with deadlines: what the SMTP dialogue needs of a
// connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes into `buf` (at least one), waiting until `deadline`; the end
  // of the stream is an error.
  virtual base::Result<std::size_t> read_some(char* buf, std::size_t size,
                                              base::SteadyTime deadline) = 0;
  // All of `data`, waiting until `deadline`.
  virtual base::Error write_all(std::string_view data, base::SteadyTime deadline) = 0;
};

// Wakes every wait of a connection once the context ends, and makes every
// later read and write fail: the connection counts as closed from then on.
// The watch stops when the Conn is destroyed.
class ContextWatch;

class Conn : public Stream {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<std::size_t> read_some(char* buf, std::size_t size,
                                      base::SteadyTime deadline) override;
  base::Error write_all(std::string_view data, base::SteadyTime deadline) override;

  // Turns the connection into a TLS client connection: SNI and certificate
  // name `server_name`, roots `roots` (none: the platform's), TLS 1.2 at
  // least. The handshake waits until `deadline`.
  base::Error upgrade_tls(const std::string& server_name, const std::optional<CertPool>& roots,
                          base::SteadyTime deadline);

  // The socket, for tests that look at it.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  friend base::Result<std::unique_ptr<Conn>> dialTCP(const base::Context& ctx,
                                                     std::string_view address,
                                                     base::Duration timeout);
  Conn(int fd, std::shared_ptr<ContextWatch> watch);

  // Waits for `events` (POLLIN / POLLOUT) on the socket; "i/o timeout" at
  // the deadline, the context's end as "connection closed: <reason>".
  base::Error wait(short events, base::SteadyTime deadline) const;
  // Plain socket reads and writes.
  base::Result<std::size_t> raw_read(char* buf, std::size_t size, base::SteadyTime deadline);
  base::Error raw_write(std::string_view data, base::SteadyTime deadline);
  // Runs one TLS call until it completes, moving its records over the
  // socket.
  base::Error drive_tls(const std::function<int()>& call, std::string_view what,
                        base::SteadyTime deadline);
  base::Result<std::size_t> tls_read(char* buf, std::size_t size, base::SteadyTime deadline);
  base::Error tls_write(std::string_view data, base::SteadyTime deadline);
  // Sends what the TLS engine has queued for the peer.
  base::Error flush_tls(base::SteadyTime deadline);

  int fd_;
  std::shared_ptr<ContextWatch> watch_;
  SSL_CTX* tls_ctx_ = nullptr;
  SSL* tls_ = nullptr;
  BIO* tls_in_ = nullptr;   // records from the peer, owned by tls_
  BIO* tls_out_ = nullptr;  // records for the peer, owned by tls_
};

// Opens a TCP connection to "host:port" (an IPv6 literal in brackets) within
// `timeout`, the host name's lookup included, ending early with the context;
// the connection is watched by the context until it is destroyed.
base::Result<std::unique_ptr<Conn>> dialTCP(const base::Context& ctx, std::string_view address,
                                            base::Duration timeout);

// Whether a failed handshake may succeed later: false for a certificate
// from an unknown authority, one not matching the name, an otherwise invalid
// one, and a peer that does not speak TLS.
bool isTransientTLSError(const base::Error& err);

}  // namespace torvex::smtpsubmit
