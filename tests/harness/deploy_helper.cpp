/*
 * Runs an SSH server on its own thread and answers one helper command per connection. The
 * constructor makes the host key, listens and starts Serve, which passes connections one at a time
 * to HandleOne. There libssh's callbacks fill a Conn while the event loop polls; once the command
 * and the end of its input have arrived, the test's behaviour or Answer supplies the reply. The
 * test's thread and the server thread share the callbacks, recorded actions and last key under
 * mu_.
 */
#include "tests/harness/deploy_helper.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "pkg/deploy/protocol.hpp"

namespace torvex::e2e {

namespace {

// The class keeps its libssh handles as void*, so its header needs no libssh types; these casts
// restore them.
ssh_bind Bind(void* p) { return static_cast<ssh_bind>(p); }
ssh_key KeyOf(void* p) { return static_cast<ssh_key>(p); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on runs of whitespace, so "ssh-ed25519 AAAA me" gives three fields with the base64 text
// at index 1.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// One connection's state, shared with libssh's callbacks.
struct Conn {
  // Borrowed from the DeployHelper, which frees it; the channel below is freed by HandleOne.
  ssh_key worker = nullptr;
  ssh_channel channel = nullptr;
  bool authenticated = false;
  bool exec = false;
  bool eof = false;
  bool closed = false;
  std::string input;
  // libssh keeps a pointer to this struct, so it has to live as long as the channel.
  ssh_channel_callbacks_struct channel_callbacks{};
};

int OnAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state, void* data) {
  auto* c = static_cast<Conn*>(data);
  if (std::string_view(user) != "torvex-worker" ||
      ssh_key_cmp(key, c->worker, SSH_KEY_CMP_PUBLIC) != 0) {
    return SSH_AUTH_DENIED;
  }
  // A client may first offer a key without a signature. Success here only invites it to sign;
  // authenticated is set once libssh reports a valid signature.
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
  c->authenticated = true;
  return SSH_AUTH_SUCCESS;
}

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (!is_stderr) c->input.append(static_cast<const char*>(data), len);
  // Reports all bytes as consumed, including stderr data that is dropped, so libssh does not offer
  // them again.
  return static_cast<int>(len);
}

void OnEOF(ssh_session, ssh_channel, void* user) { static_cast<Conn*>(user)->eof = true; }
void OnClose(ssh_session, ssh_channel, void* user) { static_cast<Conn*>(user)->closed = true; }

int OnExec(ssh_session, ssh_channel, const char* command, void* user) {
  auto* c = static_cast<Conn*>(user);
  // A nonzero return refuses the request, which leaves exec false and the command uncounted.
  if (std::string_view(command) != "torvex-deploy/v1") return 1;
  c->exec = true;
  return 0;
}

ssh_channel OnChannelOpen(ssh_session session, void* data) {
  auto* c = static_cast<Conn*>(data);
  // Returning null refuses the channel: one session channel per connection, and only after login.
  if (!c->authenticated || c->channel != nullptr) return nullptr;
  c->channel = ssh_channel_new(session);
  c->channel_callbacks.userdata = c;
  c->channel_callbacks.channel_data_function = OnData;
  c->channel_callbacks.channel_eof_function = OnEOF;
  c->channel_callbacks.channel_close_function = OnClose;
  c->channel_callbacks.channel_exec_request_function = OnExec;
  // Fills in the struct's size field, which libssh checks when the callbacks are set.
  ssh_callbacks_init(&c->channel_callbacks);
  ssh_set_channel_callbacks(c->channel, &c->channel_callbacks);
  return c->channel;
}

}  // namespace

// Uses EXPECT throughout because ASSERT cannot return from a constructor; a failed step is
// recorded and construction goes on.
DeployHelper::DeployHelper(std::string worker_public_key, int port)
    : worker_public_(std::move(worker_public_key)) {
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path())) << "no scratch directory";

  ssh_key host = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host), SSH_OK);
  host_key_ = host;
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(host, &b64), SSH_OK);
  host_public_ = std::string("ssh-ed25519 ") + (b64 != nullptr ? b64 : "");
  ssh_string_free_char(b64);

  const std::vector<std::string> fields = Fields(worker_public_);
  ssh_key worker = nullptr;
  EXPECT_GE(fields.size(), 2u);
  if (fields.size() >= 2) {
    EXPECT_EQ(ssh_pki_import_pubkey_base64(fields[1].c_str(), SSH_KEYTYPE_ED25519, &worker),
              SSH_OK);
  }
  worker_key_ = worker;

  ssh_bind bind = ssh_bind_new();
  bind_ = bind;
  const std::string address = "127.0.0.1";
  const unsigned bind_port = static_cast<unsigned>(port);
  // Keeps libssh from reading the machine's own SSH server configuration.
  int no_config = 0;
  EXPECT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, address.c_str()), SSH_OK);
  EXPECT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &bind_port), SSH_OK);
  EXPECT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config), SSH_OK);
  // The bind takes ownership of the imported key, so it gets a duplicate and the destructor can
  // free host_key_ itself.
  EXPECT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(host)), SSH_OK);
  EXPECT_EQ(ssh_bind_listen(bind), SSH_OK) << ssh_get_error(bind);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks the port, so the real number is read back from the socket.
  port_ = ntohs(addr.sin_port);
  // Started last, since Serve uses the bind and the keys set above.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(std::move(stop)); });
}

DeployHelper::~DeployHelper() {
  // The thread must have ended before the handles it uses are freed. When idle it sees the stop
  // within about 50 ms; a reply callback in progress runs to its end first.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ssh_bind_free(Bind(bind_));
  ssh_key_free(KeyOf(host_key_));
  ssh_key_free(KeyOf(worker_key_));
}

void DeployHelper::SetBehaviour(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_ = std::move(behaviour);
}

void DeployHelper::SetProve(Prove prove) {
  std::lock_guard<std::mutex> lock(mu_);
  prove_ = std::move(prove);
}

std::vector<std::string> DeployHelper::actions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return actions_;
}

std::string DeployHelper::last_public_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_public_;
}

std::string DeployHelper::last_private_key_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_private_;
}

// Exit status 2 means an undecodable request or unknown action, 1 a failed tool or proof. Success
// is one line of JSON that echoes the request's operation and request ids.
HelperReply DeployHelper::Answer(const std::string& request) {
  deploy::HelperRequest req;
  if (base::json::Decode(base::TrimSpace(request), req)) return {"", "bad request\n", 2, false};
  deploy::HelperResponse answer{.Schema = std::string(deploy::kHelperSchema),
                                .OperationID = req.OperationID,
                                .RequestID = req.RequestID,
                                .Status = "ok",
                                .Identity = std::nullopt,
                                .Error = ""};
  if (req.Action == deploy::kActionGenerateIdentity) {
    std::string path;
    {
      // Holds the lock for the counter only, not while ssh-keygen runs. A new number each time
      // keeps ssh-keygen from meeting an existing file.
      std::lock_guard<std::mutex> lock(mu_);
      path = fmt::format("{}/installation-{}", dir_.path(), ++keys_made_);
    }
    base::Command cmd;
    cmd.path = "/usr/bin/ssh-keygen";
    cmd.args = {"-q", "-t", "ed25519", "-N", "", "-C", "torvex:" + req.ClientID, "-f", path};
    cmd.env = {"PATH=/usr/bin:/bin"};
    base::Result<base::CommandResult> made = cmd.run(base::Background());
    if (!made || made->state.exit_code != 0) return {"", "ssh-keygen failed\n", 1, false};
    const std::string pub(base::TrimSpace(Slurp(path + ".pub")));
    cmd.args = {"-l", "-E", "sha256", "-f", path + ".pub"};
    cmd.stdout_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> listed = cmd.run(base::Background());
    if (!listed || listed->state.exit_code != 0) return {"", "ssh-keygen -l failed\n", 1, false};
    // The listing reads "256 SHA256:... comment (ED25519)", so the fingerprint is field 1.
    const std::vector<std::string> parts = Fields(listed->stdout_data);
    answer.Identity = deploy::PublicIdentity{pub, parts.size() > 1 ? parts[1] : ""};
    // Recorded only after both ssh-keygen runs succeeded, so a failed attempt leaves the previous
    // identity in place.
    std::lock_guard<std::mutex> lock(mu_);
    last_public_ = pub;
    last_private_ = path;
  } else if (req.Action == deploy::kActionProveServiceAccess) {
    Prove prove;
    std::string key;
    {
      // Copies the function out so that it runs unlocked; it can then call the accessors, which
      // take the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      prove = prove_;
      key = last_private_;
    }
    // With no prove function set, the proof counts as failed.
    if (!prove || !prove(key, request)) return {"", "proof failed\n", 1, false};
  } else {
    return {"", "unknown action\n", 2, false};
  }
  base::Result<std::string> line = base::json::EncodeCompact(answer, base::json::Html::kKeep);
  return {line.value_or("") + "\n", "", 0, false};
}

void DeployHelper::Serve(std::stop_token stop) {
  const int listener = ssh_bind_get_fd(Bind(bind_));
  while (!stop.stop_requested()) {
    pollfd p{listener, POLLIN, 0};
    // The short timeout lets the loop notice a stop request. Later connections wait in the listen
    // queue until HandleOne returns.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssh_session session = ssh_new();
    if (ssh_bind_accept(Bind(bind_), session) == SSH_OK) HandleOne(session, stop);
    ssh_disconnect(session);
    ssh_free(session);
  }
}

void DeployHelper::HandleOne(void* raw, const std::stop_token& stop) {
  auto session = static_cast<ssh_session>(raw);
  Conn conn;
  conn.worker = KeyOf(worker_key_);
  ssh_server_callbacks_struct callbacks{};
  callbacks.userdata = &conn;
  callbacks.auth_pubkey_function = OnAuthPubkey;
  callbacks.channel_open_request_session_function = OnChannelOpen;
  ssh_callbacks_init(&callbacks);
  ssh_set_server_callbacks(session, &callbacks);
  // Covers the key exchange only; login, channel and command arrive through the callbacks during
  // the polling below.
  if (ssh_handle_key_exchange(session) != SSH_OK) return;
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  const auto alive = [&] {
    return !stop.stop_requested() &&
           (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  };
  // Until the request has been read whole.
  while (alive() && !(conn.exec && conn.eof) && !conn.closed) {
    if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
  }
  // Connections that fail login or close before the end of input are not counted.
  if (conn.exec && conn.eof) {
    commands_.fetch_add(1);
    {
      deploy::HelperRequest req;
      (void)base::json::Decode(base::TrimSpace(conn.input), req);
      std::lock_guard<std::mutex> lock(mu_);
      // Runs for an undecodable request too, so each counted command has an entry in actions().
      actions_.push_back(req.Action);
    }
    Behaviour behaviour;
    {
      std::lock_guard<std::mutex> lock(mu_);
      behaviour = behaviour_;
    }
    HelperReply reply = behaviour ? behaviour(conn.input) : Answer(conn.input);
    if (reply.stall) {
      // Keeps polling while silent, because the client's close is only seen through the event
      // loop.
      while (alive() && !conn.closed) {
        if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
      }
    } else {
      // Written in pieces: the channel's window takes what it can at a time.
      for (std::size_t at = 0; at < reply.err.size();) {
        // A write may take only part: if 3000 of 5000 bytes go out, the next call starts at 3000
        // with 2000 left.
        const int n = ssh_channel_write_stderr(conn.channel, reply.err.data() + at,
                                               static_cast<uint32_t>(reply.err.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      for (std::size_t at = 0; at < reply.out.size();) {
        const int n = ssh_channel_write(conn.channel, reply.out.data() + at,
                                        static_cast<uint32_t>(reply.out.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // The exit status has to precede the close, after which the channel can carry nothing more.
      ssh_channel_request_send_exit_status(conn.channel, reply.exit_status);
      ssh_channel_send_eof(conn.channel);
      ssh_channel_close(conn.channel);
      // Gives the client up to about 5 seconds (50 polls of 100 ms) to close its side before Serve
      // disconnects.
      for (int i = 0; i < 50 && alive() && !conn.closed; ++i) {
        if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
      }
    }
  }
  // The event does not own the session: it is detached here and freed by Serve.
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  if (conn.channel != nullptr) ssh_channel_free(conn.channel);
}

}  // namespace torvex::e2e
