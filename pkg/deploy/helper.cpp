/*
 * Runs one command on a helper over SSH: a JSON request goes to its standard input and a
 * size-limited answer comes back. callHelper checks all its arguments before it touches the
 * network, then dials with retries, compares the host key with the pinned one, authenticates, runs
 * the command, reads to the end and checks the exit status before decoding. Because libssh calls
 * block, a watcher shuts the socket down when the context ends, and OrEnded then puts the
 * context's error into the result. The two functions at the end add a rule on whether the answer
 * may carry an identity.
 */
#include "pkg/deploy/helper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/encoding.hpp"
#include "base/strings.hpp"

namespace torvex::deploy {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr auto kDialWindow = std::chrono::seconds(5);
constexpr auto kDialAttempt = milliseconds(500);
constexpr auto kDialPause = milliseconds(100);
// How long one wait for output lasts before the helper's standard error is
// drained again.
constexpr int kReadSliceMs = 100;

// The host is stored without brackets and the port in host byte order.
struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "[::1]:22" into "::1" and 22. Only the port is checked here; whether the host is a
// numeric address is decided in DialOnce.
base::Result<Address> SplitAddress(std::string_view address) {
  // The last colon is taken because an IPv6 host contains colons itself.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("dial tcp {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  // The size is tested first, since front() and back() need a non-empty view and the cut below
  // takes two characters away.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  // At most five digits means at most 99999, so the sum below cannot overflow. Values such as
  // 65536 are left to the range check after the loop.
  if (port.empty() || port.size() > 5) {
    return base::Fail(base::Errorf("dial tcp {}: invalid port", address));
  }
  for (char c : port) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("dial tcp {}: invalid port", address));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return base::Fail(base::Errorf("dial tcp {}: invalid port", address));
  }
  return Address{std::string(host), static_cast<std::uint16_t>(value)};
}

// One connection attempt to a numeric IPv4 or IPv6 address, until `until`.
base::Result<base::Fd> DialOnce(std::string_view address, Steady::time_point until) {
  base::Result<Address> parsed = SplitAddress(address);
  if (!parsed) return base::Fail(parsed.error());
  // One zeroed buffer serves both families; the two pointers are views of it. Zeroing also gives
  // the IPv6 flow and scope fields, which are not set below, a defined value.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, parsed->host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(parsed->port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, parsed->host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(parsed->port);
    length = sizeof *v6;
  } else {
    return base::Fail(base::Errorf("dial tcp {}: host is not a numeric address", address));
  }
  // Non-blocking mode lets connect return at once, so that poll can hold the wait to the time
  // limit.
  base::Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::SystemError("socket", errno));
  const std::string what = fmt::format("dial tcp {}", address);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return base::Fail(base::SystemError(what, errno));
    for (;;) {
      // The time left is worked out anew in each round, so interrupted polls do not stretch the
      // limit. Less than one millisecond rounds down to 0 and counts as a timeout, as does a poll
      // that ran out.
      const auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now()).count();
      if (left <= 0) return base::Fail(base::Errorf("{}: i/o timeout", what));
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::Fail(base::SystemError("poll", errno));
      if (rc > 0) break;
    }
    // Writable only means that the attempt is over. SO_ERROR tells how it ended, for example with
    // a refused connection.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return base::Fail(base::SystemError(what, so_error));
  }
  // libssh works the socket in blocking mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(base::SystemError("fcntl", errno));
  }
  return fd;
}

// The TCP connection and the watcher that shuts it down when the context
// ends; the descriptor is closed once, after the watcher has stopped.
class WatchedConn {
 public:
  WatchedConn(const base::Context& ctx, base::Fd fd) : state_(std::make_shared<State>()) {
    state_->fd = std::move(fd);
    // The callback holds its own reference, so the mutex and descriptor stay alive even if it runs
    // while this object is being destroyed.
    std::shared_ptr<State> state = state_;
    watch_ = ctx.after_end([state] {
      std::lock_guard<std::mutex> lock(state->mu);
      // Shutting down wakes a libssh call blocked on the duplicate descriptor, because both refer
      // to the same socket. Closing here would not do that, and would free the number while this
      // object still uses it.
      if (state->fd.valid()) ::shutdown(state->fd.get(), SHUT_RDWR);
    });
  }
  ~WatchedConn() { close(); }
  WatchedConn(const WatchedConn&) = delete;
  WatchedConn& operator=(const WatchedConn&) = delete;

  [[nodiscard]] int fd() const { return state_->fd.get(); }

  // The watch is stopped before the mutex is taken, because a running callback needs that mutex to
  // finish. The lock then keeps a shutdown and the close from overlapping.
  void close() {
    (void)watch_.stop();
    std::lock_guard<std::mutex> lock(state_->mu);
    (void)state_->fd.close();
  }

 private:
  struct State {
    std::mutex mu;
    base::Fd fd;
  };
  std::shared_ptr<State> state_;
  base::EndCallback watch_;
};

// Disconnecting comes first, as it needs the session that ssh_free releases. The unique_ptr does
// not call this for a null pointer.
struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
// Closing a channel works through its session, so a Channel has to be destroyed before the Session
// it came from.
struct ChannelFree {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// Copies libssh's text into the error at once, since it belongs to the session. The colon appears
// only when there is text, so an empty one leaves just the given words.
base::Error SSHError(ssh_session session, std::string_view what) {
  const char* text = ssh_get_error(session);
  return base::Errorf("{}{}{}", what, text != nullptr && *text != '\0' ? ": " : "",
                      text != nullptr ? text : "");
}

// The context's error when it has ended, else `err`.
base::Error OrEnded(const base::Context& ctx, base::Error err) {
  // After a shutdown by the watcher libssh sees only a broken connection. Wrapping the context's
  // error keeps the real cause, while the numbered placeholders put the failed step first in the
  // message.
  if (base::Error ended = ctx.err()) return base::Wrapf(ended, "{1}: {0}", err.text());
  return err;
}

// Turns the server's key into the form of the parsed pinned key, a type name and raw blob, so that
// keysEqual can compare them. It is valid only after ssh_connect has succeeded.
base::Result<sshkey::AuthorizedKey> ServerKey(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
    return base::Fail(SSHError(session, "server host key"));
  }
  // Ownership is taken before the export, so each later return frees the key.
  Key key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) {
    return base::Fail(base::Error::New("server host key cannot be encoded"));
  }
  base::Result<std::string> blob = base::Base64Decode(b64);
  // Freed before the decoding result is checked, so both outcomes release it.
  ssh_string_free_char(b64);
  if (!blob) return base::Fail(base::Error::New("server host key cannot be encoded"));
  sshkey::AuthorizedKey out;
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  out.key_type = type != nullptr ? type : "";
  out.key_blob = *std::move(blob);
  return out;
}

// The key is handed to libssh as text. No passphrase or prompt callback is given, so the import
// fails instead of asking when a key needs one.
base::Result<Key> ImportSigner(const sshkey::PrivateKey& signer) {
  base::Result<std::string> text = sshkey::FormatPrivateKey(signer);
  if (!text) return base::Fail(text.error());
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &raw);
  std::fill(text->begin(), text->end(), '\0');
  if (rc != SSH_OK) return base::Fail(base::Error::New("worker signer cannot be loaded"));
  return Key(raw);
}

// Configures the client: no configuration files, no known_hosts, the one
// host key algorithm, the user, the socket, and libssh's own time limit at
// the context's deadline.
base::Error Configure(ssh_session session, const base::Context& ctx, const std::string& host,
                      int fd) {
  const int process_config = 0;
  const char* none = "/dev/null";
  long timeout = 0;
  if (std::optional<base::SteadyTime> deadline = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - Steady::now());
    // The cast drops fractions, so one second is added: 2.4 s left becomes 3, and libssh does not
    // give up ahead of the context. A deadline already passed gives at least 1, because 0 means no
    // limit was set here.
    timeout = std::max<long>(1, static_cast<long>(left.count()) + 1);
  }
  const std::string user(kHelperUser);
  // The chain stops at the first option that fails, so libssh's error text belongs to that option.
  // Both algorithm lists are held to Ed25519 because the pinned key has that type; a server
  // offering another type could not match it. The descriptor comes last, so an earlier failure
  // leaves it with the caller.
  const bool ok =
      ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, none) == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, none) == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519") == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "ssh-ed25519") == SSH_OK &&
      (timeout == 0 || ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK) &&
      ssh_options_set(session, SSH_OPTIONS_FD, &fd) == SSH_OK;
  if (!ok) return SSHError(session, "configure SSH client");
  return {};
}

// Reads the command's output until its end, taking and dropping its
// standard error as it comes so that it cannot fill the channel's window.
base::Result<std::string> ReadOutput(const base::Context& ctx, ssh_session session,
                                     ssh_channel channel) {
  std::string out;
  char buffer[8192];
  char drop[4096];
  for (;;) {
    // The last argument selects standard error. The loop ends on no data as well as on an error;
    // the read of standard output below reports errors.
    while (ssh_channel_read_nonblocking(channel, drop, sizeof drop, 1) > 0) {
    }
    if (ctx.done()) return base::Fail(base::Wrapf(ctx.err(), "read helper response: {}"));
    // One byte beyond the limit may be read, which tells a full answer from one that is too long:
    // with exactly the limit held, want is 1. It cannot be 0, since a longer output has already
    // returned.
    const std::size_t want = std::min(sizeof buffer, kHelperResponseLimit + 1 - out.size());
    const int n = ssh_channel_read_timeout(channel, buffer, static_cast<std::uint32_t>(want), 0,
                                           kReadSliceMs);
    if (n == SSH_ERROR) {
      return base::Fail(
          OrEnded(ctx, base::Wrapf(SSHError(session, "channel read"), "read helper response: {}")));
    }
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > kHelperResponseLimit) {
        return base::Fail(base::Error::New("helper response exceeds 64 KiB"));
      }
      // Goes back to drain standard error and look at the context again before the next read.
      continue;
    }
    // No data means that the slice ran out or that the output ended. Only the end returns, and it
    // is tested only after an empty read, so output still waiting is not lost.
    if (ssh_channel_is_eof(channel) != 0) return out;
  }
}

}  // namespace

// Two null pointers do not count as equal. The comment of a key is left out of the comparison, as
// the server's key has none.
bool keysEqual(const sshkey::AuthorizedKey* a, const sshkey::AuthorizedKey* b) {
  return a != nullptr && b != nullptr && a->key_type == b->key_type && a->key_blob == b->key_blob;
}

// Waits for the helper's forwarded port to come up. Any failure of DialOnce counts as not ready
// yet, so an unusable host is also retried until the window is over.
base::Result<base::Fd> dialHelperWithRetry(const base::Context& ctx, std::string_view address) {
  const Steady::time_point window_end = Steady::now() + kDialWindow;
  for (;;) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    // An attempt never runs past the context's deadline, even when less than 500 ms remain.
    Steady::time_point until = Steady::now() + kDialAttempt;
    if (std::optional<base::SteadyTime> deadline = ctx.deadline())
      until = std::min(until, *deadline);
    base::Result<base::Fd> fd = DialOnce(address, until);
    if (fd) return fd;
    // Once the window is over, the error of the latest attempt is returned, which says more than a
    // plain timeout would.
    if (Steady::now() > window_end) {
      return base::Fail(base::Wrapf(fd.error(), "helper reverse forward unavailable: {}"));
    }
    // The pause ends early when the context does, and that error is returned without another dial.
    if (base::Error err = ctx.wait_for(kDialPause)) return base::Fail(err);
  }
}

// The signer may not be null, and the pinned key must be one Ed25519 key without a comment. An
// answer is returned only when the command exits with status 0 and its output decodes.
base::Result<HelperResponse> callHelper(const base::Context& ctx, std::string_view address,
                                        std::string_view pinned_host_key,
                                        const sshkey::PrivateKey* signer,
                                        const HelperRequest& request) {
  if (signer == nullptr) return base::Fail(base::Error::New("worker signer is required"));
  if (base::Error err = validate(request)) return base::Fail(err);
  base::Result<sshkey::AuthorizedKey> pinned = sshkey::ParseSingleEd25519Key(pinned_host_key);
  if (!pinned || !pinned->comment.empty()) {
    return base::Fail(base::Error::New("invalid pinned helper host key"));
  }
  base::Result<Key> identity = ImportSigner(*signer);
  if (!identity) return base::Fail(identity.error());
  base::Result<std::string> line = base::json::EncodeCompact(request, base::json::Html::kKeep);
  if (!line) return base::Fail(line.error());
  // The request is sent as one line, so the newline is part of the counted length below.
  line->push_back('\n');
  // The session needs the host by itself. Splitting here also makes a malformed port fail at once
  // instead of after the whole retry window.
  base::Result<Address> parsed = SplitAddress(address);
  if (!parsed) return base::Fail(parsed.error());

  base::Result<base::Fd> dialled = dialHelperWithRetry(ctx, address);
  if (!dialled) return base::Fail(dialled.error());
  WatchedConn conn(ctx, *std::move(dialled));
  // libssh closes the descriptor it is given; it gets its own, so that
  // each descriptor is closed exactly once.
  base::Fd for_ssh(::fcntl(conn.fd(), F_DUPFD_CLOEXEC, 0));
  if (!for_ssh.valid()) return base::Fail(base::SystemError("dup helper connection", errno));

  // Declared after the connection: destroyed first, channel before client.
  Session session(ssh_new());
  if (!session) return base::Fail(base::Error::New("SSH client cannot be created"));
  // On failure for_ssh still owns the duplicate, because ownership passes to the session only
  // after this check.
  if (base::Error err = Configure(session.get(), ctx, parsed->host, for_ssh.get())) {
    return base::Fail(err);
  }
  (void)for_ssh.release();  // the session owns it from here

  const auto handshake = [&](base::Error err) {
    return base::Fail(OrEnded(ctx, base::Wrapf(err, "helper SSH handshake: {}")));
  };
  if (ssh_connect(session.get()) != SSH_OK) return handshake(SSHError(session.get(), "ssh"));
  // With the known_hosts files switched off, this comparison is the only check of the server's
  // identity. It has to stay between connecting and authenticating, or the login and the request
  // would go to whichever server answers.
  base::Result<sshkey::AuthorizedKey> presented = ServerKey(session.get());
  if (!presented) return handshake(presented.error());
  if (!keysEqual(&*presented, &*pinned)) {
    return handshake(base::Error::New("helper host key mismatch"));
  }
  // A null user name makes libssh take the one set in Configure.
  if (ssh_userauth_publickey(session.get(), nullptr, identity->get()) != SSH_AUTH_SUCCESS) {
    return handshake(SSHError(session.get(), "ssh: unable to authenticate"));
  }

  Channel channel(ssh_channel_new(session.get()));
  if (!channel) return base::Fail(SSHError(session.get(), "open helper session"));
  if (ssh_channel_open_session(channel.get()) != SSH_OK) {
    return base::Fail(OrEnded(ctx, SSHError(session.get(), "open helper session")));
  }
  const std::string command(kHelperCommand);
  if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    return base::Fail(
        OrEnded(ctx, base::Wrapf(SSHError(session.get(), "exec"), "start helper action: {}")));
  }
  // A short write counts as a failure, so the command is never left to act on part of a request
  // that was reported as sent. The end of input then tells it that nothing more follows.
  if (ssh_channel_write(channel.get(), line->data(), static_cast<std::uint32_t>(line->size())) !=
          static_cast<int>(line->size()) ||
      ssh_channel_send_eof(channel.get()) != SSH_OK) {
    return base::Fail(
        OrEnded(ctx, base::Wrapf(SSHError(session.get(), "write"), "start helper action: {}")));
  }

  // The output is read to its end before the status is asked for, since the status comes when the
  // command finishes.
  base::Result<std::string> output = ReadOutput(ctx, session.get(), channel.get());
  if (!output) return base::Fail(output.error());
  const int status = ssh_channel_get_exit_status(channel.get());
  if (status != 0) {
    // A negative status means that none was received, for example when the command was killed by a
    // signal. A status such as 3 is named in the error, and the output is dropped in both cases.
    base::Error why = status < 0 ? base::Error::New("remote command exited without exit status")
                                 : base::Errorf("remote command exited with status {}", status);
    return base::Fail(OrEnded(ctx, base::Wrapf(why, "helper action: {}")));
  }
  return decodeHelperResponse(*output, request);
}

// A successful call is not enough here: an answer that decodes but lacks an identity becomes an
// error, so callers may use Identity without testing it.
base::Result<HelperResponse> GenerateIdentityThroughHelper(const base::Context& ctx,
                                                           std::string_view address,
                                                           std::string_view pinned_host_key,
                                                           const sshkey::PrivateKey* signer,
                                                           const HelperRequest& request) {
  base::Result<HelperResponse> answer = callHelper(ctx, address, pinned_host_key, signer, request);
  if (!answer) return answer;
  if (!answer->Identity) return base::Fail(base::Error::New("helper identity response is missing"));
  return answer;
}

// Holds the opposite rule: an identity in the answer is an error. The answer itself is dropped, so
// success means only that the helper ran the request and replied properly.
base::Error ProveServiceAccessThroughHelper(const base::Context& ctx, std::string_view address,
                                            std::string_view pinned_host_key,
                                            const sshkey::PrivateKey* signer,
                                            const HelperRequest& request) {
  base::Result<HelperResponse> answer = callHelper(ctx, address, pinned_host_key, signer, request);
  if (!answer) return answer.error();
  if (answer->Identity) {
    return base::Error::New("helper proof response contains identity material");
  }
  return {};
}

}  // namespace torvex::deploy
