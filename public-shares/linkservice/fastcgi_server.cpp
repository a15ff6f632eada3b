/*
 * Serves FastCGI connections through libfcgi on a pool of detached threads that grows with demand.
 * Each worker accepts a request, serveOne turns its parameters into an HTTPRequest and runs the
 * handler, and Sink writes the answer back as CGI output. InitFastCGI has to run first, as it sets
 * up the library and the signals the writes rely on. ServeFastCGI starts one worker and blocks
 * until accepting fails, which Close() brings about on purpose; workers still busy then keep the
 * shared Pool alive.
 */
#include "public-shares/linkservice/fastcgi_server.hpp"

#include <fcgiapp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/url.hpp"

namespace torvex::publicshares::linkservice {

namespace {

constexpr char kParamPrefix[] = "HTTP_";

// Shared by the threads of one ServeFastCGI call; the last one out frees it.
struct Pool {
  std::shared_ptr<FastCGIListener> listener;
  HTTPHandler handler;
  std::size_t max_threads = 0;

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for a new connection
  bool ended = false;    // accepting failed: the listener is gone
  // Stays empty when the listener was closed on purpose, so the end of serving then counts as
  // success.
  base::Error error;
};

// "HTTP_X_FORWARDED_FOR" as "X-Forwarded-For".
std::string headerName(std::string_view param) {
  // The caller has already cut off the HTTP_ prefix; left in place it would come out as
  // "Http-X-Forwarded-For".
  std::string name(param);
  bool start = true;
  for (char& c : name) {
    if (c == '_') {
      c = '-';
      start = true;
    } else {
      if (!start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      start = false;
    }
  }
  return name;
}

bool parseLength(std::string_view text, std::int64_t& out) {
  // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the loop needs no
  // overflow check. Signs and spaces are refused, and out is untouched on failure.
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Small writes go through the library's buffer and large ones straight to the socket, with a flush
// in between to keep the order. After Abort() the library's streams are released, so every later
// call has to stop at aborted_.
class Sink final : public base::HTTPResponseSink {
 public:
  explicit Sink(FCGX_Request& request) : request_(request) {}

  base::Error SendHead(int status, const base::HTTPHeader& header) override {
    // CGI output has no HTTP status line; the web server takes the status from this header, for
    // example "Status: 404 Not Found".
    std::string head = fmt::format("Status: {} {}\r\n", status, statusText(status));
    for (const auto& [name, value] : header.lines()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    return SendBody(head);
  }
  base::Error SendBody(std::string_view bytes) override {
    if (aborted_) return base::Error::New("fastcgi: response aborted");
    if (bytes.size() >= kOwnRecordsFrom) return sendRecords(bytes);
    while (!bytes.empty()) {
      // Only writes below 64 KiB get here, so the cast to int cannot overflow.
      const int n = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      if (FCGX_PutStr(bytes.data(), n, request_.out) != n) return failed();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::Error Flush() override {
    if (aborted_) return base::Error::New("fastcgi: response aborted");
    if (FCGX_FFlush(request_.out) != 0) return failed();
    return {};
  }
  // The connection closes without an end record: the web server sees a
  // broken transfer, never a complete one. A web server that passes the
  // answer on unbuffered takes a bare close for the answer's end (nginx
  // then keeps the visitor's connection open and short), so the records
  // written so far go out whole and then a record header of no FastCGI
  // version, which any peer must refuse.
  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    (void)FCGX_FFlush(request_.out);
    if (request_.ipcFd >= 0) {
      static constexpr char kBroken[8] = {};
      (void)::send(request_.ipcFd, kBroken, sizeof kBroken, MSG_NOSIGNAL);
    }
    // Closes the connection and releases the request's streams. The worker then finds no open
    // descriptor and treats the connection as ended.
    FCGX_Free(&request_, 1);
  }
  [[nodiscard]] bool aborted() const { return aborted_; }

 private:
  // The library cuts its output into records of 8 KiB, a copy and a write
  // each; large writes go out as records of up to 64 KiB of their own,
  // straight from the caller's bytes, after whatever the library holds.
  static constexpr std::size_t kOwnRecordsFrom = 64 * 1024;
  // The record's length field has 16 bits, so 65535 is the limit; a multiple of 8 keeps records
  // aligned with no padding. A write of 100000 bytes becomes records of 65528 and 34472.
  static constexpr std::size_t kRecordContent = 65528;  // largest multiple of 8

  base::Error sendRecords(std::string_view bytes) {
    // Bytes still in the library's buffer, such as the head, were written earlier and must reach
    // the socket before these records.
    if (FCGX_FFlush(request_.out) != 0) return failed();
    const int id = request_.requestId;
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kRecordContent);
      // Request id and content length are sent high byte first: 65528 is 0xfff8 and goes out as
      // 0xff, 0xf8.
      unsigned char head[8] = {1,  // FCGI_VERSION_1
                               6,  // FCGI_STDOUT
                               static_cast<unsigned char>((id >> 8) & 0xff),
                               static_cast<unsigned char>(id & 0xff),
                               static_cast<unsigned char>((n >> 8) & 0xff),
                               static_cast<unsigned char>(n & 0xff),
                               0,
                               0};
      iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(bytes.data()), n}};
      if (base::Error err = writeAll(iov)) return err;
      bytes.remove_prefix(n);
    }
    return {};
  }

  base::Error writeAll(iovec (&iov)[2]) const {
    iovec* at = iov;
    int count = 2;
    while (count > 0) {
      const ssize_t n = ::writev(request_.ipcFd, at, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::New(fmt::format("fastcgi: write failed ({})", std::strerror(errno)));
      }
      // A write may stop anywhere in the two parts. With an 8-byte header and 100 bytes of
      // content, a result of 20 uses up the header, leaves 12, and moves the content on by 12 so
      // that 88 bytes remain.
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= at->iov_len) {
        left -= at->iov_len;
        ++at;
        --count;
      }
      if (count > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + left;
        at->iov_len -= left;
      }
    }
    return {};
  }

  base::Error failed() const {
    // Positive codes are errno values; negative ones are the library's own and have no text, so
    // the number is shown.
    const int code = FCGX_GetError(request_.out);
    return base::Error::New(fmt::format("fastcgi: write failed ({})", code > 0 ? std::strerror(code) : std::to_string(code)));
  }
  FCGX_Request& request_;
  bool aborted_ = false;
};

// Translates one request and runs the handler on the calling thread. The body reader uses the
// library's input stream, so it may be called only until the request is finished.
void serveOne(FCGX_Request& fcgi, const HTTPHandler& handler) {
  base::HTTPRequest request;
  for (char** env = fcgi.envp; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry(*env);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (name.substr(0, sizeof kParamPrefix - 1) == kParamPrefix && name.size() > sizeof kParamPrefix - 1) {
      request.header.Add(headerName(name.substr(sizeof kParamPrefix - 1)), std::string(value));
    } else if (name == "REQUEST_METHOD") {
      request.method = value;
    } else if (name == "REQUEST_URI") {
      request.uri = value;
    } else if (name == "REMOTE_ADDR") {
      request.remote_address = value;
    } else if (name == "REMOTE_PORT") {
      request.remote_port = value;
    } else if (name == "CONTENT_TYPE" && !value.empty()) {
      request.header.Add("Content-Type", std::string(value));
    } else if (name == "CONTENT_LENGTH" && !value.empty()) {
      request.header.Add("Content-Length", std::string(value));
      // A length that cannot be read becomes -1, which differs from 0, so the body reader below is
      // still installed.
      if (!parseLength(value, request.content_length)) request.content_length = -1;
    }
  }
  Sink sink(fcgi);
  base::SinkResponse response(sink);
  const std::string_view uri = request.uri;
  const std::size_t question = uri.find('?');
  // For "/a%20b?x=1" the query is "x=1" and the path "/a b"; with no question mark the whole
  // target is the path.
  if (question != std::string_view::npos) request.raw_query = uri.substr(question + 1);
  // A malformed escape leaves the path empty: the handler answers it from
  // the target as sent, so the answer still carries the handler's headers.
  if (base::Result<std::string> path = base::PathUnescape(uri.substr(0, question))) {
    request.path = std::move(*path);
  }
  FCGX_Stream* in = fcgi.in;
  if (request.content_length != 0) {
    request.body = [in](char* buffer, std::size_t size) -> base::Result<std::size_t> {
      const int n = FCGX_GetStr(buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), in);
      if (n < 0) return base::Fail(base::Error::New("fastcgi: read failed"));
      return static_cast<std::size_t>(n);
    };
  }
  handler(request, response);
  // After an abort the streams are gone and the connection is closed, so there is nothing left to
  // finish.
  if (!sink.aborted()) (void)response.Finish();
}

void worker(const std::shared_ptr<Pool>& pool);

void startWorker(const std::shared_ptr<Pool>& pool) {
  // With pool->mu held.
  ++pool->threads;
  ++pool->idle;
  std::thread([pool] { worker(pool); }).detach();
}

void worker(const std::shared_ptr<Pool>& pool) {
  FCGX_Request fcgi;
  // The flag makes an interrupted accept return an error instead of being retried inside the
  // library.
  FCGX_InitRequest(&fcgi, pool->listener->fd(), FCGI_FAIL_ACCEPT_ON_INTR);
  bool waiting = true;  // counted in pool->idle
  for (;;) {
    // A web server may ask to keep the connection open; the next request is then read from it by
    // this same thread, which is therefore neither idle nor free to leave.
    const bool kept = fcgi.ipcFd >= 0;
    if (!waiting && !kept) {
      std::lock_guard lock(pool->mu);
      // A connection ended; one waiting thread is enough.
      if (pool->idle > 0 || pool->ended) {
        --pool->threads;
        pool->changed.notify_all();
        break;
      }
      ++pool->idle;
      waiting = true;
    }
    const int rc = FCGX_Accept_r(&fcgi);
    if (rc < 0) {
      std::lock_guard lock(pool->mu);
      if (waiting) --pool->idle;
      // Only the first worker to fail records the reason; the others fail on the same listener and
      // just leave.
      if (!pool->ended) {
        pool->ended = true;
        if (!pool->listener->closed()) {
          pool->error = base::Error::New(fmt::format("fastcgi accept failed: {}", std::strerror(-rc)));
        }
      }
      --pool->threads;
      pool->changed.notify_all();
      break;
    }
    // Keeps a program started by this process from inheriting the connection and holding it open.
    if (fcgi.ipcFd >= 0) ::fcntl(fcgi.ipcFd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(pool->mu);
      if (waiting) {
        --pool->idle;
        waiting = false;
      }
      // This thread took the last idle place, so a successor is started to go on accepting. With
      // max_threads at 2, the first connection starts the second thread, and once both are busy
      // further connections wait in the listen queue.
      if (pool->idle == 0 && !pool->ended && pool->threads < pool->max_threads) startWorker(pool);
    }
    // Runs without the pool's lock, so a slow handler does not hold up the other workers.
    serveOne(fcgi, pool->handler);
    FCGX_Finish_r(&fcgi);
  }
  FCGX_Free(&fcgi, 1);
}

}  // namespace

base::Error InitFastCGI() {
  // With SIGPIPE ignored, writing to a connection the web server has closed gives an error that
  // Sink can return; by default the signal would end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0 || ::sigaction(SIGUSR1, &ignore, nullptr) != 0) {
    return base::SystemError("sigaction", errno);
  }
  if (FCGX_Init() != 0) return base::Error::New("fastcgi: library set-up failed");
  return {};
}

FastCGIListener::~FastCGIListener() {
  if (fd_ >= 0) ::close(fd_);
}

void FastCGIListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return;
  // Set before the shutdown wakes the workers, so that the one whose accept fails finds closed()
  // true and records no error.
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // The descriptor is pointed at /dev/null and not closed, because workers may still use its
  // number; once closed, that number could be given to an unrelated file. The destructor closes it
  // for good.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup3(null, fd_, O_CLOEXEC);
    ::close(null);
  }
}

bool FastCGIListener::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Error ServeFastCGI(std::shared_ptr<FastCGIListener> listener, HTTPHandler handler,
                         FastCGIOptions options) {
  auto pool = std::make_shared<Pool>();
  pool->listener = std::move(listener);
  pool->handler = std::move(handler);
  pool->max_threads = std::max<std::size_t>(options.max_threads, 2);
  std::unique_lock lock(pool->mu);
  startWorker(pool);
  // Waiting releases the lock, which the first worker needs to make progress. The call returns as
  // soon as accepting has ended, even if other threads are still answering requests.
  pool->changed.wait(lock, [&] { return pool->ended; });
  return pool->error;
}

// The reason phrases of the HTTP status registry; nginx passes the line on
// to the visitor as it stands.
const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An unlisted code still gets a phrase, so the status header keeps its usual form.
    default: return "Status";
  }
}

}  // namespace torvex::publicshares::linkservice
