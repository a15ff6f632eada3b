// HTTP/1.1 exchanges with the authority on Boost.Beast: connections only
// from the dial function, kept for reuse while idle, each exchange bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/backchannel/unix_dialer.hpp"

namespace torvex::publicshares::backchannel {

extern const base::Error ErrNoDialer;  // "backchannel requires a validated Unix directory"

struct TransportLimits {
  std::size_t max_idle = 8;
  base::Duration idle = std::chrono::seconds(30);
  base::Duration exchange = std::chrono::minutes(30);
};

class Transport;

// An answer whose body has not been read yet. Closing (or destroying) it
// before the body's end drops the connection; after the end, an idle
// connection goes back to the pool.
class Answer {
 public:
  ~Answer();
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  [[nodiscard]] int status() const;
  // The header's value, empty when absent; `present` tells absent from empty.
  [[nodiscard]] std::string header(std::string_view name, bool* present = nullptr) const;
  // Body bytes; 0 at its end. After the exchange's context ended, its error.
  base::Result<std::size_t> Read(char* buffer, std::size_t size);
  [[nodiscard]] base::ByteSource Source();
  void Close();

 private:
  friend class Transport;
  struct State;
  explicit Answer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Transport {
 public:
  Transport(DialFunc dial, TransportLimits limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // POSTs `body` as "application/json" to `target` with the Host `host`
  // and returns the answer once its header is read. The exchange, body
  // included, ends with `ctx` or after the exchange limit.
  base::Result<std::unique_ptr<Answer>> Post(const base::Context& ctx, const std::string& host,
                                             const std::string& target, const std::string& body);

  // Connections kept for reuse now.
  [[nodiscard]] std::size_t idle() const;

 private:
  friend class Answer;
  struct Conn;
  std::unique_ptr<Conn> take();
  void put(std::unique_ptr<Conn> conn);

  DialFunc dial_;
  TransportLimits limits_;
  struct IO;
  std::unique_ptr<IO> io_;
  mutable std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace torvex::publicshares::backchannel
