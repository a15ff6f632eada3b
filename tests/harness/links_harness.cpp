#include "tests/harness/links_harness.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/child_testing.hpp"
#include "base/duration.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/helpers/standin_wire.hpp"

namespace torvex::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kStartBound = 10s;

// A file that is missing or cannot be opened reads as an empty string, so logs can be collected
// for an error message before a process has created them.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests `done` before the clock, so a condition that already holds succeeds even with a bound of
// zero. The deadline is looked at only between calls: a slow `done` can overrun it. The steady
// clock keeps wall-clock changes from stretching or cutting the wait.
template <class F>
bool Within(base::Duration bound, F done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// lstat judges the path itself, so a symbolic link to a socket does not count. A missing path is
// plain false, which lets callers poll before the program has created its socket.
bool IsSocket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether the child has not exited yet; it stays unreaped for its Process.
bool Running(const base::Process& p) {
  // With WNOHANG, waitid also returns 0 when the child has not exited, leaving si_pid at 0; the
  // zeroed struct is what that test relies on. A failing waitid counts as not running.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Both names are resolved before the path is touched, so an unknown account changes nothing.
// lchown acts on a symbolic link itself, not on its target.
base::Error Chown(const std::string& path, const char* user, const char* group) {
  const struct passwd* pw = ::getpwnam(user);
  const struct group* gr = ::getgrnam(group);
  if (pw == nullptr || gr == nullptr) return base::Errorf("no account {}:{}", user, group);
  if (::lchown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) {
    return base::Errorf("chown {}: {}", path, std::strerror(errno));
  }
  return {};
}

// Starts `cmd` with its standard output and error in `log`.
base::Result<base::Process> StartLogged(base::Command cmd, const std::string& log) {
  // The harness opens the log itself and the child inherits the descriptor, so an account without
  // write access to the file can still log to it. O_TRUNC drops earlier output: after StartLinks,
  // links.log holds the restarted program's lines only.
  base::Result<base::Fd> out = base::OpenFile(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (!out) return base::Fail(out.error());
  cmd.stdout_to = base::Output::ToFd(out->get());
  cmd.stderr_to = base::Output::ToFd(out->get());
  // A signal sent to the test's own process group, such as Ctrl-C at the terminal, then does not
  // hit the child directly; stopping it is left to the harness.
  cmd.own_process_group = true;
  return cmd.start(base::Background());
}

// Starts `cmd` (its output in `log`) into `slot` and waits at most `bound`
// until `ready`; a child that ends first, or a wait past the bound, is an
// error naming `what` with `logs` as they are then.
base::Error StartUntil(base::Command cmd, const std::string& log,
                       std::optional<base::Process>& slot, const std::function<bool()>& ready,
                       base::Duration bound, const std::string& what,
                       const std::function<std::string()>& logs) {
  base::Result<base::Process> p = StartLogged(std::move(cmd), log);
  if (!p) return p.error();
  // Stored before the wait, so that a child that never becomes ready still belongs to the harness
  // or authority object, whose destructor stops it.
  slot.emplace(std::move(*p));
  // The wait also ends when the child exits, so a crash at startup is reported at once instead of
  // after the whole bound. The second Running check tells the two outcomes apart and also rejects
  // a child whose socket appeared but which has died since.
  if (!Within(bound, [&] { return ready() || !Running(*slot); }) || !Running(*slot)) {
    return base::Errorf("{} not ready within {}: {}", what, base::FormatDuration(bound), logs());
  }
  return {};
}

// `argv` run as `account` with its groups and an environment of PATH only.
base::Command AsAccount(const std::string& account, const std::vector<std::string>& argv) {
  // setpriv and env each replace themselves with the next command, so the process started here
  // ends up being `argv` itself, and its pid is right for signals and waitid. The account needs a
  // group of the same name, because --regid is given the account name.
  base::Command cmd;
  cmd.path = "/usr/bin/setpriv";
  cmd.args = {"--reuid=" + account, "--regid=" + account, "--init-groups",
              "/usr/bin/env",       "-i",                 "PATH=/usr/bin:/bin"};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  return cmd;
}

// The text after the code in the last status line of a header dump (an
// interim 100 answer comes first).
std::string LastReason(const std::string& dump) {
  // Each status line overwrites the one before, so the last wins: "HTTP/1.1 100 Continue" followed
  // by "HTTP/1.1 404 Not Found" yields "Not Found". A dump without any status line yields an empty
  // string.
  std::string reason;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("HTTP/")) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t code = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at 8 and the second at 12, so the text starts
    // at 13. A status line that ends with the code, as in HTTP/2, has no second space and gives an
    // empty reason.
    const std::size_t text = code == std::string::npos ? code : line.find(' ', code + 1);
    reason = text == std::string::npos ? "" : line.substr(text + 1);
  }
  return reason;
}

}  // namespace

std::string NginxConfig(const std::string& prefix, int port, int static_port,
                        const std::string& socket, std::int64_t max_body) {
  // fmt fills this text in, so nginx's own braces are doubled and single ones name an argument; a
  // new block must follow suit. The `conf` delimiter is needed because the path pattern contains a
  // parenthesis followed by a quote, which would end a plain raw string. "daemon off" keeps the
  // started process alive as the master; a daemonizing nginx would fork and exit, and StartUntil
  // would take that for a failed start.
  return fmt::format(R"conf(daemon off;
master_process on;
user {group} {group};
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  client_body_temp_path {prefix}/tmp/body;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  proxy_temp_path {prefix}/tmp/proxy;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  server_tokens off;
  # Visits and invitations travel in the query string: the log keeps the
  # path only.
  map $request_uri $torvex_path {{ "~^(?<p>[^?]*)" $p; }}
  log_format torvex '$remote_addr [$time_local] "$request_method $torvex_path" $status $body_bytes_sent';
  access_log {prefix}/access.log torvex;
  # nginx's own answers (a request it refuses, the program unreachable)
  # get the headers every answer of the program carries; the program's
  # answers keep their own, each once.
  map $upstream_http_content_security_policy $torvex_csp {{
    "" "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
    default "";
  }}
  map $upstream_http_referrer_policy $torvex_referrer {{ "" "no-referrer"; default ""; }}
  map $upstream_http_x_content_type_options $torvex_nosniff {{ "" "nosniff"; default ""; }}
  map $upstream_http_x_frame_options $torvex_frames {{ "" "DENY"; default ""; }}
  # Kept connections need both: the upstream's cache and fastcgi_keep_conn.
  upstream torvex_links {{
    server unix:{socket};
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port};
    server_name _;
    client_max_body_size {max_body};
    client_body_timeout 60s;
    send_timeout 60s;
    # An empty value adds no header.
    add_header Content-Security-Policy $torvex_csp always;
    add_header Referrer-Policy $torvex_referrer always;
    add_header X-Content-Type-Options $torvex_nosniff always;
    add_header X-Frame-Options $torvex_frames always;
    location / {{
      include /etc/nginx/fastcgi_params;
      fastcgi_pass torvex_links;
      fastcgi_keep_conn on;
      fastcgi_buffering off;
      # A download passes through one buffer of this size.
      fastcgi_buffer_size 256k;
      fastcgi_buffers 8 256k;
      fastcgi_busy_buffers_size 512k;
      fastcgi_request_buffering off;
      fastcgi_connect_timeout 10s;
      fastcgi_send_timeout 30m;
      fastcgi_read_timeout 30m;
    }}
  }}
  server {{
    listen 127.0.0.1:{static_port};
    server_name _;
    location /static/ {{ root {prefix}; }}
  }}
}}
)conf",
                     fmt::arg("group", kWebGroup), fmt::arg("prefix", prefix),
                     fmt::arg("port", port), fmt::arg("socket", socket),
                     fmt::arg("static_port", static_port),
                     fmt::arg("max_body", max_body > 0 ? std::to_string(max_body) : "1g"));
}

base::Result<std::unique_ptr<LinksHarness>> LinksHarness::Start(
    const std::string& links_program, const std::string& standin_program,
    const LinksSettings& settings) {
  // On an error the half-built harness is destroyed on return, and its destructor stops whatever
  // had started and removes the directory. start() can therefore return at any step without
  // cleaning up.
  std::unique_ptr<LinksHarness> h(new LinksHarness());
  if (base::Error err = h->start(links_program, standin_program, settings)) {
    return base::Fail(err);
  }
  return h;
}

base::Error LinksHarness::start(const std::string& links_program,
                                const std::string& standin_program,
                                const LinksSettings& settings) {
  // The accounts and groups come first, since the later Chown calls and setpriv commands look them
  // up by name.
  if (base::Result<StateAccount> state = EnsureStateAccounts(); !state) return state.error();
  if (base::Result<StateAccount> links = EnsureLinksWebGroup(kWebGroup); !links) {
    return links.error();
  }
  base::Result<std::string> dir = base::testing::MakeReachableTempDir("links-harness-");
  if (!dir) return dir.error();
  dir_ = *dir;
  // nginx creates the last component of each temporary path but not its parents, so nginx/tmp has
  // to exist before it starts.
  for (const char* d : {"/bin", "/etc", "/links", "/run", "/nginx/tmp", "/nginx/static"}) {
    fs::create_directories(dir_ + d);
  }
  base::Result<std::string> links = base::testing::StageProgram(links_program, dir_ + "/bin");
  if (!links) return links.error();

  if (settings.authority_program.empty()) {
    base::Result<std::unique_ptr<StandInAuthority>> standin =
        StandInAuthority::Start(dir_, standin_program);
    if (!standin) return standin.error();
    // Borrowed while the derived type is still at hand; the next line gives ownership to
    // authority_, which knows only the base class. With a built authority the pointer stays null,
    // so authority() must not be called then.
    standin_ = standin->get();
    authority_ = std::move(*standin);
  } else {
    base::Result<std::unique_ptr<BuiltAuthority>> built =
        BuiltAuthority::Start(dir_, settings.authority_program, settings.mail_program,
                              settings.publish);
    if (!built) return built.error();
    authority_ = std::move(*built);
  }
  const std::string backchannel = authority_->socket();

  // The program's own files; its FastCGI directory is left for it to make.
  const std::string key = dir_ + "/links/visit.key";
  // The key is 32 fixed bytes in Base64, the same on every run. With mode 0600 only the owner may
  // read it, hence the change of owner right after.
  WriteText(key, base::Base64Encode(std::string(32, 'k')) + "\n", 0600);
  if (base::Error err = Chown(key, "_torvex-links", "_torvex-links")) return err;
  // torvex-links creates its FastCGI directory in here under its own account, which it could not
  // do in a directory owned by root.
  if (base::Error err = Chown(dir_ + "/run", "_torvex-links", "_torvex-links")) return err;
  const std::string socket = dir_ + "/run/fastcgi/links.sock";
  // Two entries a and b become "a", "b" and none leaves the array empty. The values are pasted
  // into the JSON unescaped, so they must not contain quotes or backslashes.
  std::string proxies;
  for (const std::string& p : settings.trusted_proxies) {
    proxies += (proxies.empty() ? "\"" : ", \"") + p + "\"";
  }
  // Like `cache` and `uploads` below, this fragment begins with a comma and stays empty when its
  // feature is off, so the configuration is valid JSON in every combination.
  std::string signal;
  if (settings.ban_socket) {
    fs::create_directories(dir_ + "/ban");
    ::chmod((dir_ + "/ban").c_str(), 0700);
    if (base::Error err = Chown(dir_ + "/ban", "_torvex-links", "_torvex-links")) return err;
    signal = ", \"signal_socket\": \"" + ban_socket() + "\"";
  }
  std::string cache;
  if (settings.cache_max_size > 0) {
    fs::create_directories(cache_root());
    if (!settings.cache_tmpfs.empty()) {
      const struct passwd* pw = ::getpwnam("_torvex-links");
      if (pw == nullptr) return base::Error::New("no account _torvex-links");
      base::Command mount;
      mount.path = "/usr/bin/mount";
      // Owner and mode are mount options because the mounted file system covers the directory
      // beneath it; ownership set on that directory beforehand would be hidden.
      mount.args = {"-t", "tmpfs", "-o",
                    fmt::format("size={},mode=0700,uid={},gid={}", settings.cache_tmpfs,
                                pw->pw_uid, pw->pw_gid),
                    "tmpfs", cache_root()};
      Outcome m = RunCommand(std::move(mount), 10s);
      if (m.status != 0) return base::Errorf("mounting the cache tmpfs: {}", m.err);
      // Set only after a successful mount; it tells the destructor to unmount before it deletes
      // the tree.
      cache_mounted_ = true;
    } else {
      ::chmod(cache_root().c_str(), 0700);
      if (base::Error err = Chown(cache_root(), "_torvex-links", "_torvex-links")) return err;
    }
    cache = fmt::format(R"(,
  "cache": {{"enabled": true, "root": "{}", "max_size": {}{}}})",
                        cache_root(), settings.cache_max_size,
                        settings.cleanup_interval.empty()
                            ? ""
                            : ", \"cleanup_interval\": \"" + settings.cleanup_interval + "\"");
    // Once either limit is set, both keys are written, the unset one as 0. The bundle settings
    // have no effect without a cache, since this sits inside the cache branch.
    if (settings.bundle_max_files > 0 || settings.bundle_max_size > 0) {
      cache += fmt::format(R"(,
  "bundle": {{"max_files": {}, "max_size": {}}})",
                           settings.bundle_max_files, settings.bundle_max_size);
    }
  }
  std::string uploads;
  std::int64_t max_body = 0;
  if (settings.intake) {
    fs::create_directories(intake_root());
    ::chmod(intake_root().c_str(), 0770);
    if (base::Error err = Chown(intake_root(), "_torvex-links", "_torvex-public")) return err;
    uploads = ",\n  \"intake_root\": \"" + intake_root() + "\"";
    for (const auto& [name, value] :
         {std::pair{"max_upload_size", settings.max_upload_size},
          std::pair{"max_uploads_per_channel", settings.max_uploads_per_channel},
          std::pair{"max_quarantine_size", settings.max_quarantine_size}}) {
      if (value != 0) uploads += fmt::format(",\n  \"{}\": {}", name, value);
    }
    // Above the program's own bound (the limit plus 1 MiB), so the
    // program is the one that refuses.
    const std::int64_t limit =
        settings.max_upload_size > 0 ? settings.max_upload_size : std::int64_t{1} << 30;
    // With no limit set this is 1073741824 + 2097152 = 1075838976 bytes; an upload limit of
    // 1000000 gives 3097152. Without intake max_body stays 0, which NginxConfig turns into 1g.
    max_body = limit + (std::int64_t{2} << 20);
  }
  WriteText(dir_ + "/etc/public-links.json",
            fmt::format(R"({{
  "schema": "torvex.public-links/v1",
  "abuse": {{"trusted_proxies": [{}]{}}},
  "fastcgi": {{"network": "unix", "address": "{}", "socket_group": "{}"}},
  "backchannel": {{"network": "unix", "address": "{}"}},
  "visit_key_file": "{}"{},
  "demo": {}{}
}}
)",
                        proxies, signal, socket, kWebGroup, backchannel, key, cache,
                        settings.demo ? "true" : "false", uploads),
            0644);
  // When bans are served, both sockets must exist before the program counts as ready, so that
  // Bans() can connect as soon as Start returns.
  if (base::Error err = StartUntil(
          AsAccount("_torvex-links", {*links, "-config", dir_ + "/etc/public-links.json"}),
          dir_ + "/links.log", links_,
          [&] { return IsSocket(socket) && (!settings.ban_socket || IsSocket(ban_socket())); },
          kStartBound,
          "torvex-links", [&] { return Log("links.log"); })) {
    return err;
  }

  // nginx, its workers in the socket's group.
  port_ = FreePort();
  // The two picks are independent and may coincide; on one shared port the two server blocks would
  // compete for the same requests.
  do {
    static_port_ = FreePort();
  } while (static_port_ == port_);
  const std::string prefix = dir_ + "/nginx";
  WriteText(prefix + "/nginx.conf", NginxConfig(prefix, port_, static_port_, socket, max_body),
            0644);
  base::Command nc;
  nc.path = "/usr/sbin/nginx";
  // -e names the error log for the time before the configuration is read; without it nginx would
  // first try its built-in log path outside the fixture.
  nc.args = {"-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"};
  nc.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Both server blocks have to accept connections. A refused configuration shows up on stderr or
  // in the error log, so the error message carries both.
  return StartUntil(
      nc, prefix + "/stderr.log", nginx_, [&] { return Accepts(port_) && Accepts(static_port_); },
      kStartBound, "nginx", [&] { return Log("nginx/stderr.log") + Log("nginx/error.log"); });
}

// Stops the processes in the reverse of their start order, so none loses the one it depends on
// while still running. It also copes with a start that failed early: an unset process, a null
// authority and an empty dir_ are each passed over.
LinksHarness::~LinksHarness() {
  for (auto [p, what] : {std::pair{&nginx_, "nginx"}, std::pair{&links_, "torvex-links"}}) {
    if (*p) {
      Stop(**p, what);
      p->reset();
    }
  }
  authority_.reset();
  // Has to come before the removal, because a mount point cannot be deleted. The lazy -l detaches
  // the file system even if something still holds a file in it open.
  if (cache_mounted_) {
    base::Command umount;
    umount.path = "/usr/bin/umount";
    umount.args = {"-l", cache_root()};
    (void)RunCommand(std::move(umount), 10s);
  }
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string LinksHarness::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// process_ is empty when launch() failed before a child was started. The base class does the
// stopping, so deleting through the base pointer covers both kinds of authority.
AuthorityProcess::~AuthorityProcess() {
  if (process_) Stop(*process_, what_);
}

std::string AuthorityProcess::Log() const { return ReadText(dir_ + "/" + log_); }

// The socket directory is handed over before the start, because the child runs as the state
// account and must create its socket there. Mode 0750 lets members of _torvex-public pass through
// to it and shuts out other accounts.
base::Error AuthorityProcess::launch(base::Command cmd, base::Duration bound) {
  fs::create_directories(dir_ + "/authority");
  if (base::Error err = Chown(dir_ + "/authority", "_torvex-state", "_torvex-public")) return err;
  ::chmod((dir_ + "/authority").c_str(), 0750);
  return StartUntil(std::move(cmd), dir_ + "/" + log_, process_,
                    [&] { return IsSocket(socket()); }, bound, what_, [&] { return Log(); });
}

base::Result<std::unique_ptr<StandInAuthority>> StandInAuthority::Start(
    const std::string& dir, const std::string& program) {
  std::unique_ptr<StandInAuthority> a(new StandInAuthority(dir));
  for (const char* d : {"/bin", "/standin/answers"}) fs::create_directories(dir + d);
  base::Result<std::string> staged = base::testing::StageProgram(program, dir + "/bin");
  if (!staged) return base::Fail(staged.error());
  WriteText(dir + "/standin/seen", "", 0644);
  if (base::Error err = Chown(dir + "/standin/seen", "_torvex-state", "_torvex-state")) {
    return base::Fail(err);
  }
  if (base::Error err = a->launch(AsAccount("_torvex-state", {*staged, a->socket(),
                                                              dir + "/standin/answers",
                                                              dir + "/standin/seen"}),
                                  kStartBound)) {
    return base::Fail(err);
  }
  return a;
}

void StandInAuthority::Script(const std::string& route, const std::string& answer) const {
  // The route becomes a file name: leading slashes go and the others turn into underscores, so
  // "/v1/entry" is stored as "v1_entry".
  std::string name = route;
  name.erase(0, name.find_first_not_of('/'));
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  WriteText(dir_ + "/standin/answers/" + name, answer, 0644);
}

void StandInAuthority::Leaf(const std::string& public_id, const std::string& controls) const {
  const std::string path = dir_ + "/standin/answers/leaf_" + public_id;
  // Written under another name and then renamed within the same directory, which is atomic: a
  // reader finds either the old controls or the new, never a half-written file. The id goes into
  // the file name unchanged, so it must not contain a slash.
  WriteText(path + ".new", controls, 0644);
  fs::rename(path + ".new", path);
}

void StandInAuthority::Touch(const std::string& name) const {
  // The name is used as given, without the slash conversion that Script does.
  WriteText(dir_ + "/standin/answers/" + name, "", 0644);
}

void StandInAuthority::Publish(const publicshares::channel::Projection& p,
                               std::int64_t revision) const {
  // Only the entry route carries the revision and proof; both inspect routes answer with the bare
  // projection. The three answers are written one after the other, so publish before sending
  // requests that need them to agree.
  const publicshares::authority::Entry entry{p, revision, "proof-" + std::to_string(revision)};
  Script("/v1/entry", JsonAnswer(200, base::json::EncodeCompact(entry).value()));
  Script("/v1/inspect", JsonAnswer(200, base::json::EncodeCompact(p).value()));
  Script("/v1/inspect-at", JsonAnswer(200, base::json::EncodeCompact(p).value()));
}

int StandInAuthority::Count(const std::string& route) const {
  const std::vector<std::string> seen = Seen();
  return static_cast<int>(std::count(seen.begin(), seen.end(), route));
}

std::string StandInAuthority::JSON(int status, const std::string& body) {
  return JsonAnswer(status, body);
}

std::vector<std::string> StandInAuthority::Seen() const {
  std::vector<std::string> out;
  std::istringstream in(ReadText(dir_ + "/standin/seen"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}


base::Result<std::unique_ptr<BuiltAuthority>> BuiltAuthority::Start(
    const std::string& dir, const std::string& program, const std::string& mail_program,
    const std::function<void(const std::string&)>& publish) {
  std::unique_ptr<BuiltAuthority> a(new BuiltAuthority(dir));
  base::Result<StateAccount> state = EnsureStateAccounts();
  if (!state) return base::Fail(state.error());
  for (const char* d : {"/bin", "/libexec", "/ns", "/etc", "/repos", "/act",
                        "/wc", "/results", "/staging", "/run"}) {
    fs::create_directories(dir + d);
  }
  base::Result<std::string> staged = base::testing::StageProgram(program, dir + "/bin");
  if (!staged) return base::Fail(staged.error());
  base::Result<std::string> mail = base::testing::StageProgram(mail_program, dir + "/libexec");
  if (!mail) return base::Fail(mail.error());
  WriteOnboardingRoot(dir);
  WriteText(dir + "/secrets/zizuz.key", base::Base64Encode(std::string(32, 'z')) + "\n", 0600);
  // Continues the JSON object that ServerConfigText writes, hence the leading comma. The
  // backchannel address must be the same a->socket() that launch() polls; with another path the
  // start would run into its bound.
  const std::string extra =
      ",\n\"public_shares\": {\"enabled\": true, \"base_url\": \"https://share.example/\", "
      "\"state_root\": \"" + dir + "/results/public-shares\", \"zizuz_key_file\": \"" + dir +
      "/secrets/zizuz.key\", \"authority_staging_root\": \"" + dir +
      "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" +
      a->socket() + "\", \"backchannel_socket_group\": \"_torvex-public\"}";
  const std::string config = dir + "/etc/server.json";
  WriteText(config,
            WorkerE2E::ServerConfigText(dir, dir + "/wc", dir + "/repos", {}, extra,
                                        ",\n  \"svnlook_binary\": \"/usr/bin/svnlook\""),
            0640);
  // Owned by root with group read access, so members of _torvex-public can read the configuration
  // but not change it.
  for (const std::string& p : {dir + "/etc", config}) {
    if (base::Error err = Chown(p, "root", "_torvex-public")) return base::Fail(err);
  }
  ::chmod((dir + "/etc").c_str(), 0750);
  // Anything the callback creates belongs to root at first; the loop below passes those trees to
  // the state account. In the opposite order the authority would meet files it does not own.
  if (publish) publish(dir);
  for (const char* tree :
       {"/results", "/secrets", "/repos", "/wc", "/act", "/run", "/onboarding", "/staging"}) {
    ChownTree(dir + tree, *state);
  }
  ::chmod((dir + "/staging").c_str(), 0700);
  // The order of the arguments is the order of execution: the namespace is set up while still
  // privileged, then the account is switched, then the staged program runs.
  base::Command cmd = InstalledNamespace(dir);
  const std::vector<std::string> as = AsStateAccount("_torvex-state");
  cmd.args.insert(cmd.args.end(), as.begin(), as.end());
  cmd.args.insert(cmd.args.end(), {*staged, "-config", config});
  if (base::Error err = a->launch(std::move(cmd), 20s)) return base::Fail(err);
  return a;
}


std::string LinksHarness::Log(const std::string& name) const { return ReadText(dir_ + "/" + name); }

base::Result<std::string> LinksHarness::Bans() const {
  // The script reads until the server closes the connection, so the result is one complete reply.
  // Its 10 s timeout applies to each socket call, while the 20 s given to RunCommand bound the run
  // as a whole.
  base::Command cmd =
      AsAccount("_torvex-links",
                {"/usr/bin/python3", "-c",
                 "import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.settimeout(10)\n"
                 "s.connect(sys.argv[1])\n"
                 "out = b''\n"
                 "while (b := s.recv(65536)):\n"
                 "    out += b\n"
                 "sys.stdout.buffer.write(out)\n",
                 ban_socket()});
  // The test's own working directory may be closed to _torvex-links; the root directory can be
  // entered by any account.
  cmd.dir = "/";
  Outcome r = RunCommand(std::move(cmd), 20s);
  if (r.status != 0) return base::Fail(base::Errorf("reading the ban socket: {}", r.err));
  return r.out;
}

void LinksHarness::StaticFile(const std::string& name, const std::string& body) const {
  // nginx's `root` directive appends the whole request path to the prefix, so /static/<name> is
  // looked up in exactly this directory. No reload is needed for a new file.
  WriteText(dir_ + "/nginx/static/" + name, body, 0644);
}

base::Error LinksHarness::KillLinks() {
  if (!links_) return base::Error::New("torvex-links is not running");
  if (base::Error err = links_->signal(SIGKILL)) return err;
  base::Result<base::ProcessState> ended = base::testing::WaitWithin(*links_, "torvex-links", 10s);
  // Cleared even if the wait failed, so the destructor does not try to stop the process again. If
  // sending the signal fails, the function has already returned and links_ is kept.
  links_.reset();
  return ended ? base::Error() : ended.error();
}

base::Error LinksHarness::StartLinks() {
  const std::string socket = dir_ + "/run/fastcgi/links.sock";
  // The dead program's socket stays behind; wait for the new one.
  ::unlink(socket.c_str());
  // Meant to follow KillLinks, which leaves the slot empty. Configuration, key and socket path are
  // unchanged, so the nginx already running reaches the new process without a restart. The path
  // relies on the staged program being named torvex-links.
  return StartUntil(AsAccount("_torvex-links", {dir_ + "/bin/torvex-links", "-config",
                                                dir_ + "/etc/public-links.json"}),
                    dir_ + "/links.log", links_, [&] { return IsSocket(socket); }, kStartBound,
                    "torvex-links", [&] { return Log("links.log"); });
}

std::string CurlReply::header(const std::string& name) const {
  // The comparison is exact, so ask for "location", not "Location".
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

base::Result<std::vector<base::json::Value>> BrowseShare(const LinksHarness& links,
                                                         const std::string& script,
                                                         const std::string& shots,
                                                         const std::string& kind,
                                                         const std::string& url) {
  // One profile per kind: runs of different kinds share no cookies or cache, while a second run of
  // the same kind finds the profile directory of the first. HOME points there too, which keeps the
  // browser's dot files inside the fixture.
  const std::string profile = links.dir() + "/browser-" + kind;
  fs::create_directories(profile);
  fs::create_directories(shots);
  base::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {script, "/usr/bin/chromium", "/usr/bin/chromedriver", profile, shots, kind, url};
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + profile, "LANG=C.UTF-8"};
  const Outcome r = RunCommand(cmd, 120s);
  if (r.status != 0) return base::Fail(base::Errorf("browser script: {}", r.err));
  std::vector<base::json::Value> pages;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    base::json::Value v;
    // Each line of the script's output must be a JSON value by itself; one that is not fails the
    // whole call, with the line quoted in the error.
    if (base::Error err = base::json::Decode(line, v)) return base::Fail(err.wrap(line));
    pages.push_back(std::move(v));
  }
  return pages;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Advancing by one character rather than by the match length is what counts overlaps: "aa"
  // occurs twice in "aaa". An empty `what` matches at every position including the end, so "abc"
  // gives 4.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

CurlReply Curl(const std::string& url, const std::vector<std::string>& args) {
  constexpr std::string_view kMark = "\n@@curl@@";
  char head[] = "/tmp/links-curl-head-XXXXXX";
  const int head_fd = ::mkstemp(head);
  // Only the unique name is wanted, so that parallel calls do not share a dump; curl opens the
  // file itself.
  if (head_fd >= 0) ::close(head_fd);
  base::Command cmd;
  cmd.path = "/usr/bin/curl";
  // The body on standard output; status and headers after a mark on the
  // error output; the status line in the header dump.
  cmd.args = {"-sS", "--path-as-is", "--max-time", "10", "-D", head, "-w",
              "%{stderr}" + std::string(kMark) + "%{http_code}\n%{header_json}"};
  // Placed after the defaults, so a caller's own --max-time takes precedence. The "--" that
  // follows keeps a URL beginning with a dash from being read as an option.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.insert(cmd.args.end(), {"--", url});
  cmd.env = {"PATH=/usr/bin:/bin"};
  Outcome r = RunCommand(cmd, 20s);
  CurlReply reply;
  reply.reason = LastReason(ReadText(head));
  ::unlink(head);
  reply.body = r.out;
  // The error output looks like: curl's messages, the mark, "404", a newline, then the headers as
  // JSON. What precedes the mark becomes reply.err. If curl died before writing the mark, the
  // position is npos, reply.err takes the whole text and status stays 0.
  const std::size_t mark = r.err.rfind(kMark);
  reply.err = r.err.substr(0, mark);
  if (mark == std::string::npos) return reply;
  const std::string tail = r.err.substr(mark + kMark.size());
  // atoi stops at the newline after the code. Without an HTTP answer curl writes 000, which gives
  // the 0 that stands for no answer.
  reply.status = std::atoi(tail.c_str());
  base::json::Value headers;
  if (base::Error err = base::json::Decode(tail.substr(tail.find('\n') + 1), headers)) {
    reply.err += "header_json: " + err.text();
    return reply;
  }
  // curl reports every header name with an array of values, so a header sent twice, such as
  // set-cookie, becomes two entries in the multimap.
  for (const base::json::Value::Entry& e : headers.object()) {
    for (const base::json::Value& v : e.value.array()) reply.headers.emplace(e.name, v.string());
  }
  return reply;
}

}  // namespace torvex::e2e
