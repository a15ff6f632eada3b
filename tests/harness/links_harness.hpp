// The link web program as visitors reach it: Debian's nginx on a loopback
// port in front of the built torvex-links over a FastCGI Unix socket, the
// program as _torvex-links, and on the backchannel a scripted stand-in
// authority or the built one as _torvex-state; everything below one fixture
// directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"

namespace torvex::publicshares::channel {
struct Projection;
}

namespace torvex::e2e {


// The group of nginx's workers and of the FastCGI socket.
inline constexpr const char* kWebGroup = "www-data";

struct LinksSettings {
  std::vector<std::string> trusted_proxies;
  bool demo = false;
  // Set: the built authority and mail program instead of the stand-in.
  std::string authority_program;
  std::string mail_program;
  // With the built authority: run as root on the fixture directory once its
  // configuration is written and before the state account is given its
  // trees, to make repositories and shares.
  std::function<void(const std::string& dir)> publish;
  // Set: the program also serves its bans at ban_socket().
  bool ban_socket = false;
  // The leaf cache at cache_root(), of this capacity; 0: no cache.
  std::int64_t cache_max_size = 0;
  // Set: the cache root is a tmpfs of this size ("24m").
  std::string cache_tmpfs;
  // The cache's cleanup_interval; empty: the default.
  std::string cleanup_interval;
  // With a cache: the bundle limits; 0 leaves each to its default.
  std::int64_t bundle_max_files = 0;
  std::int64_t bundle_max_size = 0;
  // Set: uploads land in intake_root(), _torvex-links:_torvex-public 0770;
  // the limits as in the configuration (0 leaves a key out).
  bool intake = false;
  std::int64_t max_upload_size = 0;
  std::int64_t max_uploads_per_channel = 0;
  std::int64_t max_quarantine_size = 0;
};

// The nginx configuration the tests run: `prefix` holds its pid file, logs
// and temporary files; the program on 127.0.0.1:`port` through the FastCGI
// `socket`, files below <prefix>/static on 127.0.0.1:`static_port`;
// request bodies up to `max_body` bytes (0: 1 GiB).
std::string NginxConfig(const std::string& prefix, int port, int static_port,
                        const std::string& socket, std::int64_t max_body = 0);

// An authority process serving <dir>/authority/backchannel.sock (0750,
// group _torvex-public) with its output in <dir>/<log>; stopped within 10 s
// when destroyed.
class AuthorityProcess {
 public:
  virtual ~AuthorityProcess();
  AuthorityProcess(const AuthorityProcess&) = delete;
  AuthorityProcess& operator=(const AuthorityProcess&) = delete;

  [[nodiscard]] std::string socket() const { return dir_ + "/authority/backchannel.sock"; }
  [[nodiscard]] std::string Log() const;

 protected:
  AuthorityProcess(std::string dir, std::string log, std::string what)
      : dir_(std::move(dir)), log_(std::move(log)), what_(std::move(what)) {}
  // Makes the socket directory, starts `cmd` and waits for the socket
  // (at most `bound`).
  base::Error launch(base::Command cmd, base::Duration bound);

  std::string dir_;

 private:
  std::string log_;
  std::string what_;
  std::optional<base::Process> process_;
};

// The scripted authority: tests/helpers/links_authority_standin as
// _torvex-state, its answers and its record of requests in <dir>/standin.
class StandInAuthority : public AuthorityProcess {
 public:
  static base::Result<std::unique_ptr<StandInAuthority>> Start(const std::string& dir,
                                                               const std::string& program);
  // The answer (raw HTTP bytes) for `route`, e.g. "/v1/entry".
  void Script(const std::string& route, const std::string& answer) const;
  // The routes it was asked, in order.
  [[nodiscard]] std::vector<std::string> Seen() const;
  // The object `public_id`'s check and fetch answers: "name=value" lines
  // as links_authority_standin reads them (key, name, size, status, md5,
  // stall_at, stall_until, stall_seconds, short); replaced at once.
  void Leaf(const std::string& public_id, const std::string& controls) const;
  // Makes <answers>/<name>, which a stalled body may wait for.
  void Touch(const std::string& name) const;
  // How many times it was asked `route`.
  [[nodiscard]] int Count(const std::string& route) const;
  // Answers every address with the share `p` at `revision` (its proof
  // "proof-<revision>"): the entry, inspect and inspect-at routes.
  void Publish(const publicshares::channel::Projection& p, std::int64_t revision = 7) const;
  // An answer for Script: `status` with the JSON `body`.
  static std::string JSON(int status, const std::string& body);

 private:
  explicit StandInAuthority(std::string dir)
      : AuthorityProcess(std::move(dir), "standin.log", "stand-in authority") {}
};

// The built torvex-public-authority as the service manager starts it: the
// state account in a private mount namespace with the mail program under
// /usr/local/libexec/torvex, public shares enabled on an empty state root.
class BuiltAuthority : public AuthorityProcess {
 public:
  static base::Result<std::unique_ptr<BuiltAuthority>> Start(const std::string& dir,
                                                             const std::string& program,
                                                             const std::string& mail_program,
                                                             const std::function<void(const std::string&)>& publish = {});

 private:
  explicit BuiltAuthority(std::string dir)
      : AuthorityProcess(std::move(dir), "authority.log", "torvex-public-authority") {}
};

class LinksHarness {
 public:
  // Accounts, fixture, the authority, torvex-links, then nginx; the error
  // says which did not come up (with its log).
  static base::Result<std::unique_ptr<LinksHarness>> Start(const std::string& links_program,
                                                           const std::string& standin_program,
                                                           const LinksSettings& settings);
  // Stops nginx, torvex-links and the authority, each within 10 s, and
  // removes the fixture.
  ~LinksHarness();
  LinksHarness(const LinksHarness&) = delete;
  LinksHarness& operator=(const LinksHarness&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // <dir>/cache, the leaf cache's root (0700, _torvex-links).
  [[nodiscard]] std::string cache_root() const { return dir_ + "/cache"; }
  // <dir>/ban/ban.sock, in a 0700 directory of _torvex-links.
  [[nodiscard]] std::string ban_socket() const { return dir_ + "/ban/ban.sock"; }
  // <dir>/intake, the quarantine when the settings turn uploads on.
  [[nodiscard]] std::string intake_root() const { return dir_ + "/intake"; }
  // What one connection to the ban socket reads, connecting as
  // _torvex-links (the one account the socket admits); 10 s at most.
  [[nodiscard]] base::Result<std::string> Bans() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string URL(const std::string& path) const;
  // The stand-in; only when the settings name no built authority.
  [[nodiscard]] const StandInAuthority& authority() const { return *standin_; }
  // A log below the fixture: "links.log", "standin.log", "authority.log",
  // "nginx/error.log", "nginx/access.log".
  [[nodiscard]] std::string Log(const std::string& name) const;

  // Serves `body` as a static file at /static/<name> on a second nginx
  // server block (port static_port()), for the baseline of the benchmark.
  [[nodiscard]] int static_port() const { return static_port_; }
  void StaticFile(const std::string& name, const std::string& body) const;

  // torvex-links killed with SIGKILL, as in a crash, and reaped (10 s at
  // most); StartLinks starts it again as Start did.
  [[nodiscard]] base::Error KillLinks();
  [[nodiscard]] base::Error StartLinks();

 private:
  LinksHarness() = default;
  base::Error start(const std::string& links_program, const std::string& standin_program,
                    const LinksSettings& settings);

  std::string dir_;
  int port_ = 0;
  int static_port_ = 0;
  std::unique_ptr<AuthorityProcess> authority_;
  const StandInAuthority* standin_ = nullptr;
  std::optional<base::Process> links_;
  std::optional<base::Process> nginx_;
  bool cache_mounted_ = false;
};

struct CurlReply {
  int status = 0;  // 0: no answer
  std::string reason;  // the status line's text after the code
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string err;  // curl's error output

  // The header's first value, empty when absent.
  [[nodiscard]] std::string header(const std::string& name) const;
};

// What headless Chromium shows of the page at `url`, as the browser script
// `script` (tests/links_share_browser.py) reports it for `kind`: one JSON
// object per page; its profile below the fixture, screenshots in `shots`;
// 120 s at most.
base::Result<std::vector<base::json::Value>> BrowseShare(const LinksHarness& links,
                                                         const std::string& script,
                                                         const std::string& shots,
                                                         const std::string& kind,
                                                         const std::string& url);

// How many times `what` occurs in `text`, overlaps counted.
std::size_t Occurrences(const std::string& text, const std::string& what);

// The real curl (-sS --path-as-is, 10 s at most) for `url`, with
// `args` before it (e.g. {"-I"} or {"-H", "X-Forwarded-For: 192.0.2.7"}).
CurlReply Curl(const std::string& url, const std::vector<std::string>& args = {});

}  // namespace torvex::e2e
