/*
 * Sends POST requests over Unix socket connections and keeps finished connections for reuse. Post
 * takes an idle connection or dials one, arms a Tripwire that shuts it down when the exchange's
 * context ends, writes the request and reads the header. The Answer then owns the connection: Read
 * pulls the body, and Close disarms the wire and pools or drops the connection. An Answer keeps a
 * plain pointer to its Transport, which must therefore outlive it.
 */
#include "public-shares/backchannel/transport.hpp"

#include <sys/socket.h>

#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace torvex::publicshares::backchannel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

const base::Error ErrNoDialer = base::Error::New("backchannel requires a validated Unix directory");

// Sockets must be built on a context, but the reads and writes here are synchronous, so nothing
// runs it.
struct Transport::IO {
  asio::io_context context;
};

struct Transport::Conn {
  explicit Conn(asio::io_context& io) : socket(io) {}
  Socket socket;
  boost::beast::flat_buffer buffer;
  base::SteadyTime idle_since;
  bool reused = false;
};

namespace {

// Shuts a connection down when its exchange's context ends; disarmed
// before the descriptor is closed or handed on.
struct Tripwire {
  std::mutex mu;
  int fd = -1;
  void trip() {
    std::lock_guard lock(mu);
    // shutdown makes a blocked read or write return without freeing the descriptor number. Holding
    // the lock across it means that after disarm returns, no trip can hit a number that was closed
    // and reused.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void disarm() {
    std::lock_guard lock(mu);
    fd = -1;
  }
};

// A connection the peer closed (or wrote to unasked) while it was idle.
bool Stale(int fd) {
  char byte;
  // The byte is only peeked at. A result of 0 means closed and 1 means unrequested data, both
  // stale; EAGAIN is the quiet state wanted for reuse.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

struct Answer::State {
  Transport* transport = nullptr;
  // Null once Close has run; Read then fails and a second Close does nothing.
  std::unique_ptr<Transport::Conn> conn;
  http::response_parser<http::buffer_body> parser;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Tripwire> wire;
  base::EndCallback on_end;
  bool failed = false;

  base::Error fail(const boost::system::error_code& ec) {
    failed = true;
    // A tripped wire surfaces as an ordinary socket error, so the context's error is preferred as
    // the real cause.
    if (base::Error err = ctx.err()) return err;
    return base::Errorf("backchannel exchange: {}", ec.message());
  }
};

Answer::Answer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Answer::~Answer() { Close(); }

int Answer::status() const { return static_cast<int>(state_->parser.get().result_int()); }

std::string Answer::header(std::string_view name, bool* present) const {
  const auto& fields = state_->parser.get();
  auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
  if (present != nullptr) *present = it != fields.end();
  if (it == fields.end()) return {};
  return std::string(it->value());
}

base::Result<std::size_t> Answer::Read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.conn) return base::Fail(base::Error::New("backchannel answer is closed"));
  if (s.failed) return base::Fail(s.ctx.err() ? s.ctx.err() : base::Error::New("backchannel exchange failed"));
  // Here 0 does not mean the end of the body.
  if (size == 0) return 0;
  while (!s.parser.is_done()) {
    auto& body = s.parser.get().body();
    body.data = buffer;
    body.size = size;
    boost::system::error_code ec;
    http::read(s.conn->socket, s.conn->buffer, s.parser, ec);
    // need_buffer only says that the caller's buffer is full. The parser lowers body.size to the
    // space left, so with size 4096 and 3096 left, 1000 bytes are returned.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return base::Fail(s.fail(ec));
    const std::size_t n = size - body.size;
    if (n > 0) return n;
  }
  return 0;
}

base::ByteSource Answer::Source() {
  // The source holds a plain pointer to this Answer and must not be used after it is destroyed.
  return [this](char* buffer, std::size_t size) { return Read(buffer, size); };
}

void Answer::Close() {
  if (!state_ || !state_->conn) return;
  State& s = *state_;
  s.on_end.stop();
  s.wire->disarm();
  std::unique_ptr<Transport::Conn> conn = std::move(s.conn);
  // Must be worked out before cancel, which ends the very context tested here. A connection with
  // unread body bytes is not reusable, as they would be taken for the next answer.
  const bool reusable = !s.failed && s.parser.is_done() && s.parser.keep_alive() && !s.ctx.err();
  if (s.cancel) s.cancel();
  if (reusable) s.transport->put(std::move(conn));
}

Transport::Transport(DialFunc dial, TransportLimits limits)
    : dial_(std::move(dial)), limits_(limits), io_(std::make_unique<IO>()) {}

Transport::~Transport() = default;

std::size_t Transport::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<Transport::Conn> Transport::take() {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    // The most recently returned connection is tried first. One that is too old or stale is closed
    // as `conn` leaves scope; with a 30 s limit, exactly 30 s is already too old.
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    if (now - conn->idle_since < limits_.idle && !Stale(conn->socket.native_handle())) {
      conn->reused = true;
      return conn;
    }
  }
  return nullptr;
}

void Transport::put(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = std::chrono::steady_clock::now();
  // Expired connections go first so that they do not use up places under max_idle. If the pool is
  // still full, the returned connection is closed.
  std::erase_if(idle_, [&](const auto& c) { return now - c->idle_since >= limits_.idle; });
  if (idle_.size() >= limits_.max_idle) return;
  conn->buffer.clear();
  conn->idle_since = now;
  idle_.push_back(std::move(conn));
}

base::Result<std::unique_ptr<Answer>> Transport::Post(const base::Context& ctx,
                                                      const std::string& host,
                                                      const std::string& target,
                                                      const std::string& body) {
  auto state = std::make_unique<Answer::State>();
  state->transport = this;
  std::tie(state->ctx, state->cancel) = base::WithTimeout(ctx, limits_.exchange);
  const base::Context& xctx = state->ctx;
  if (base::Error err = xctx.err()) {
    state->cancel();
    return base::Fail(err);
  }
  state->conn = take();
  if (!state->conn) {
    if (!dial_) {
      state->cancel();
      return base::Fail(ErrNoDialer);
    }
    base::Result<base::Fd> fd = dial_(xctx);
    if (!fd) {
      state->cancel();
      return base::Fail(fd.error());
    }
    state->conn = std::make_unique<Conn>(io_->context);
    boost::system::error_code ec;
    state->conn->socket.assign(asio::local::stream_protocol(), fd->release(), ec);
    if (ec) {
      state->cancel();
      return base::Fail(base::Errorf("backchannel connection: {}", ec.message()));
    }
  }
  // Shared with the callback, so the wire outlives the Answer if the callback is still held. It is
  // armed before the first write, so the time limit covers sending too.
  state->wire = std::make_shared<Tripwire>();
  state->wire->fd = state->conn->socket.native_handle();
  state->on_end = xctx.after_end([wire = state->wire] { wire->trip(); });

  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(state->conn->socket, req, ec);
  // Boost 1.74 compares a Content-Length against an empty limit as if
  // exceeded, so "no limit" is the largest one.
  state->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Body bytes that arrive with the header stay in the connection's buffer, where Read finds them.
  if (!ec) http::read_header(state->conn->socket, state->conn->buffer, state->parser, ec);
  // Built even after an error, so that Close does the teardown; fail marks the state first, which
  // keeps the connection out of the pool.
  auto answer = std::unique_ptr<Answer>(new Answer(std::move(state)));
  if (ec) {
    base::Error err = answer->state_->fail(ec);
    answer->Close();
    return base::Fail(err);
  }
  return answer;
}

}  // namespace torvex::publicshares::backchannel
