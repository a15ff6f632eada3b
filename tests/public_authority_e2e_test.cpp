// torvex-public-authority as the service manager starts it: the state
// account in a private mount namespace where the mail program lies under
// /usr/local/libexec/torvex, its backchannel socket in a directory of the
// public group, real repositories and aiosmtpd. The tests talk to it with
// their own small HTTP client, as the link web service's account.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
namespace channel = publicshares::channel;
using namespace std::chrono_literals;

// The directory name under /repos, the svnmucc URL and the shares' RepoID use kRepo, so the three
// must stay equal.
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
// The operation id given to Create also serves as the channel_id in later check and fetch
// requests, which is why the tests pass kShareOp to Object.
constexpr const char* kShareOp = "0b0b0b0b-0000-4000-8000-000000000001";
constexpr const char* kClosedOp = "0b0b0b0b-0000-4000-8000-000000000002";
constexpr const char* kProtocol = "torvex.public-share-backchannel/v1";

// A failed connect gives a status that is not an HTTP code, so a caller waiting for a given code
// simply tries again.
struct Reply {
  int status = 0;                              // 0: closed without an answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request on a new connection; the whole answer, bounded in time.
Reply Exchange(const std::string& socket_path, const std::string& path, const std::string& body) {
  Reply reply;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // The limit applies to each single read, not to the whole exchange. A read that times out
  // returns -1 and ends the loop below just like the end of the stream.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    reply.status = -errno;
    return reply;
  }
  // Connection: close matters here: the loop below reads until the server closes and does not look
  // at Content-Length to find the end.
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: authority\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)base::WriteAll(fd, request);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  // Twelve bytes are the least that hold a status, as in "HTTP/1.1 200". A shorter answer, or one
  // cut before the blank line, stays at status 0.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  // "HTTP/1.1 " takes nine characters, so the three digits start at offset 9.
  reply.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and one space, so "Content-Length: 13" gives "13". A repeated header keeps
    // its last value.
    reply.headers[name] = line.substr(colon + 2);
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// Flattens a reply into one list of texts, status and body first and then name and value in turn,
// because a forked child can hand back just one string. Unpack reads the same order, so change
// both together.
std::string Pack(const Reply& r) {
  std::vector<std::string> texts = {std::to_string(r.status), r.body};
  for (const auto& [k, v] : r.headers) texts.insert(texts.end(), {k, v});
  return base::testing::PackTexts(texts);
}
Reply Unpack(const std::string& packed) {
  std::vector<std::string> t = base::testing::UnpackTexts(packed);
  Reply r;
  // Fewer than two texts cannot be a packed reply; the caller then gets an empty one with status
  // 0.
  if (t.size() < 2) return r;
  r.status = std::stoi(t[0]);
  r.body = t[1];
  for (std::size_t i = 2; i + 1 < t.size(); i += 2) r.headers[t[i]] = t[i + 1];
  return r;
}

// The value of a JSON string member in a compact answer.
std::string Member(const std::string& json, const std::string& name) {
  // Matches the exact spelling "name":" without spaces and takes the first hit. The value ends at
  // the next quote, so this suits values without escaped quotes, such as proofs and hashes. A
  // missing member gives an empty string.
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}
std::int64_t IntMember(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  // Takes the last hit, unlike Member. The closing quote and colon in the key keep "revision" from
  // matching "revision_at". A missing member gives -1, and stoll stops at the first character
  // after the digits.
  const std::size_t at = json.rfind(key);
  if (at == std::string::npos) return -1;
  return std::stoll(json.substr(at + key.size()));
}

// Walks /proc and reads the parent pid from each stat file. Zombies are left out, so a child that
// has ended but is not yet reaped does not count.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the directory listing and this read; it is then passed over.
    if (!std::getline(stat, line)) continue;
    // The program name in parentheses may itself hold spaces or parentheses, so the fields are
    // counted from the last one. In "42 (a) b) S 17" the text after it is "S 17": state S, parent
    // 17.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A zombie counts as ended, like a pid with no /proc entry. The tests need this for processes they
// did not start themselves, whose reaping is up to another parent.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line[close + 2] != 'Z';
}

// Polls about every 20 ms and tests the condition before the clock, so it runs at least once. A
// slow condition is not interrupted: the bound can be overrun by one call, and a late success
// still counts.
template <class F>
bool Within(base::Duration bound, F done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Builds a full installation below one temporary directory for each test. The usual order is to
// make commits and shares as root, then start the service, which first hands those files to the
// state account. Later changes to the repository go through svnmucc while the service runs.
class PublicAuthorityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the state account";
    base::Result<e2e::StateAccount> state = e2e::EnsureStateAccounts();
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    base::Result<e2e::StateAccount> links = e2e::EnsureLinksAccount();
    ASSERT_TRUE(links) << links.error().text();
    links_ = *links;
    const struct group* g = ::getgrnam("_torvex-public");
    ASSERT_NE(g, nullptr);
    public_gid_ = g->gr_gid;
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("public-authority-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // /libexec holds the mail program that the private namespace shows at its installed place.
    // MailStandIn overwrites that copy, so the tests never touch an installed program.
    for (const char* d : {"/libexec", "/bin", "/ns", "/repos", "/sink", "/run", "/act"}) {
      fs::create_directories(dir_ + d);
    }
    base::Result<std::string> mail =
        base::testing::StageProgram(TORVEX_MAIL_PATH, dir_ + "/libexec");
    ASSERT_TRUE(mail) << mail.error().text();
    base::Result<std::string> authority =
        base::testing::StageProgram(TORVEX_PUBLIC_AUTHORITY_PATH, dir_ + "/bin");
    ASSERT_TRUE(authority) << authority.error().text();
    authority_ = *authority;
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(dir_ + "/sink", {});
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(std::move(*sink));
    e2e::WriteOnboardingRoot(dir_);
    e2e::WriteText(dir_ + "/secrets/zizuz.key", base::Base64Encode(std::string(32, 'z')) + "\n",
                   0600);
    fs::create_directories(dir_ + "/sock");
    // The state account may create the socket here, the public group may enter and list the
    // directory, and others cannot reach it. The peer check is therefore tested with an account
    // that does get this far.
    ASSERT_EQ(::chown((dir_ + "/sock").c_str(), state_.uid, public_gid_), 0);
    ASSERT_EQ(::chmod((dir_ + "/sock").c_str(), 0750), 0);
    // Must come after the sink has started, because the configuration text contains its address.
    Configure(Config(), {});

    // The realm and its repository as the service working copy holds them.
    repoworker::testing::AuthorityRecords records(dir_ + "/wc");
    records.Realm(kRealm, "kasia");
    records.Repository(kRepo, kRealm);
    // Without this empty repository the first Put would have nothing to commit to. It starts at
    // revision 0, so the first Put makes revision 1.
    e2e::Tool("svnadmin", {"create", dir_ + "/repos/" + kRepo});
  }
  void TearDown() override {
    // A test that stopped early on a failed assertion may leave a service running. Both are killed
    // and waited for before the tree they write to is removed.
    for (std::optional<base::Process>* p : {&running_, &second_}) {
      if (*p) {
        (void)(*p)->signal(SIGKILL);
        (void)base::testing::WaitWithin(**p, "torvex-public-authority", 10s);
        p->reset();
      }
    }
    if (sink_) (void)sink_->stop();
    // After a skipped SetUp the path is still empty and there is nothing to delete.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Config() const { return dir_ + "/etc/server.json"; }
  std::string Socket() const { return dir_ + "/sock/backchannel.sock"; }
  std::string Staging() const { return dir_ + "/staging"; }
  std::string StateRoot() const { return dir_ + "/results/public-shares"; }

  // What a test may change in the configuration; the defaults describe a service that starts.
  struct Settings {
    bool enabled = true;
    std::string staging;  // empty: Staging()
    std::string socket;   // empty: Socket()
    std::string svnlook = "/usr/bin/svnlook";
    // Spliced in directly after the last member, so a non-empty text must begin with a comma, as
    // in ', "cleanup_interval": "1s"'.
    std::string extra;  // more public_shares members
  };
  // A root-owned configuration readable through _torvex-public.
  void Configure(const std::string& path, const Settings& s) {
    const std::string extra =
        ",\n\"smtp\": {\"address\": \"" + sink_->address() +
        "\", \"from\": \"noreply@example.org\", \"tls\": \"none\", \"message_id_domain\": "
        "\"mail.example.org\"},\n\"public_shares\": {\"enabled\": " +
        (s.enabled ? "true" : "false") + ", \"base_url\": \"https://share.example/\", " +
        "\"state_root\": \"" + StateRoot() + "\", \"zizuz_key_file\": \"" + dir_ +
        "/secrets/zizuz.key\", \"authority_staging_root\": \"" +
        (s.staging.empty() ? Staging() : s.staging) +
        "\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" +
        (s.socket.empty() ? Socket() : s.socket) +
        "\", \"backchannel_socket_group\": \"_torvex-public\"" + s.extra + "}";
    e2e::WriteText(
        path,
        e2e::WorkerE2E::ServerConfigText(dir_, dir_ + "/wc", dir_ + "/repos", {}, extra,
                                         ",\n  \"svnlook_binary\": \"" + s.svnlook + "\""),
        0640);
    // Directory and file belong to root with the public group, 0750 and 0640, so members of the
    // group can read the configuration but not change it. HandOver leaves /etc out for the same
    // reason.
    for (const std::string& p : {dir_ + "/etc", path}) {
      ASSERT_EQ(::chown(p.c_str(), 0, public_gid_), 0);
    }
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
  }

  // The store as the worker wires it, for making shares as root.
  std::unique_ptr<channel::Store> Store() const {
    // Reads the same file the service starts with, so the token key set below comes from one
    // source for both.
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(Config(), serverconfig::SecretOTP);
    EXPECT_TRUE(config) << config.error().text();
    repoworker::ServicePublisher publisher;
    publisher.ServiceWC = dir_ + "/wc";
    auto store = std::make_unique<channel::Store>();
    store->Root = StateRoot();
    store->Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
    // A failed load has already been recorded as a test failure; the fallback merely avoids
    // reading an empty result.
    store->TokenKey = config ? config->Onboarding.OTPPepper : "";
    return store;
  }
  publicshares::manifest::Share Share(const std::string& slug) const {
    publicshares::manifest::Share s;
    s.OwnerRealm = kRealm;
    s.RepoID = kRepo;
    // The root of the repository, so files the tests put at the top level belong to the share.
    s.SourceRoot = ".";
    s.Slug = slug;
    return s;
  }
  void Put(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before svnmucc reads it. The caller's path may hold non-ASCII letters, while the local file
    // keeps a plain name.
    std::ofstream(dir_ + "/scratch", std::ios::binary | std::ios::trunc) << content;
    Svnmucc({"put", dir_ + "/scratch", path});
  }
  void Svnmucc(const std::vector<std::string>& ops) {
    base::Command cmd;
    cmd.path = "/usr/bin/svnmucc";
    // With -U the paths in ops are relative to the repository. One call makes one commit, and the
    // revision numbers the tests expect come from counting these calls.
    cmd.args = {"-m", "c", "-U", "file://" + dir_ + "/repos/" + kRepo};
    cmd.args.insert(cmd.args.end(), ops.begin(), ops.end());
    // The UTF-8 locale lets svnmucc accept the Polish file name used in the first test.
    cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    e2e::Outcome r = e2e::RunCommand(cmd, 120s);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // What the test wrote as root goes to the state account; not while a
  // service runs, whose files would change under chown's walk.
  void HandOver() {
    // Start clears its slot before calling this, so restarting running_ does hand the files over,
    // while starting second_ beside a live service does not.
    if (running_) return;
    // /staging2 is made on the first start although just one test uses it: by the time the second
    // service needs it, running_ is set and this function returns early.
    for (const char* d : {"/staging", "/staging2"}) {
      ::mkdir((dir_ + d).c_str(), 0700);
      e2e::ChownTree(dir_ + d, state_);
    }
    for (const char* tree :
         {"/results", "/secrets", "/repos", "/wc", "/act", "/run", "/onboarding"}) {
      fs::create_directories(dir_ + tree);
      e2e::ChownTree(dir_ + tree, state_);
    }
  }

  base::Command AuthorityCommand(const std::vector<std::string>& args) const {
    // The parts nest from the outside in: the namespace is entered first, then the account is
    // changed, then the program runs. Changing the account first would leave too few rights to set
    // up the mounts.
    const std::vector<std::string> as = e2e::AsStateAccount("_torvex-state");
    base::Command cmd = e2e::InstalledNamespace(dir_);
    cmd.args.insert(cmd.args.end(), as.begin(), as.end());
    cmd.args.push_back(authority_);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
  }
  // Starts the service with its standard error in <dir>/<log>.
  void Start(std::optional<base::Process>& slot, const std::string& config,
             const std::string& log = "authority.log") {
    slot.reset();
    HandOver();
    base::Command cmd = AuthorityCommand({"-config", config});
    base::Result<base::Fd> err =
        base::OpenFile(dir_ + "/" + log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(err);
    // The slot stays empty on a failure here or in start, so callers check it before using the
    // process.
    if (!err) return;
    cmd.stderr_to = base::Output::ToFd(err->get());
    cmd.stdout_to = base::Output::ToFd(err->get());
    cmd.own_process_group = true;
    base::Result<base::Process> p = cmd.start(base::Background());
    EXPECT_TRUE(p) << p.error().text();
    if (p) slot.emplace(std::move(*p));
  }
  bool StartServing() {
    Start(running_, Config());
    if (!running_) return false;
    const bool up = Within(20s, [&] {
      // A 404 for an unknown path shows that the service accepts and answers requests. The check
      // for life ends the wait at once when the start is refused, and the test after the loop
      // tells the two outcomes apart.
      return Exchange(Socket(), "/v1/none", "").status == 404 || !Alive(running_->pid());
    });
    EXPECT_TRUE(up && Alive(running_->pid())) << Log();
    return up && Alive(running_->pid());
  }
  std::string Log(const std::string& log = "authority.log") const {
    std::ifstream in(dir_ + "/" + log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits for the process's end; its exit status.
  int Ended(base::Process& p) {
    base::Result<base::ProcessState> s =
        base::testing::WaitWithin(p, "torvex-public-authority", 30s);
    EXPECT_TRUE(s) << s.error().text();
    // -1 differs from the exit statuses the tests expect, so a process that does not end in time
    // also fails the caller's comparison.
    return s ? s->exit_code : -1;
  }
  // A one-shot run (check mode, refused starts): status and output.
  e2e::Outcome RunOnce(const std::vector<std::string>& args) {
    // Does nothing while running_ is set, which lets the check mode be polled beside a live
    // service.
    HandOver();
    return e2e::RunCommand(AuthorityCommand(args));
  }

  // The request as `who` ("root", "links", "stranger": another account
  // holding only the group), in a child of its own.
  Reply As(const std::string& who, const std::string& path, const std::string& body) {
    // Root needs no change of identity. The other accounts get a forked child, because the test
    // process could not become root again after giving up its user id.
    if (who == "root") return Exchange(Socket(), path, body);
    const uid_t links_uid = links_.uid;
    const gid_t gid = public_gid_;
    base::Result<base::testing::ChildResult> child =
        base::testing::RunInChild([&]() -> std::string {
          if (who == "links") {
            if (!base::testing::DropToAccount("_torvex-links")) return "drop failed";
          } else {
            const gid_t groups[] = {gid};
            struct passwd* nobody = ::getpwnam("nobody");
            // The order is required: once setuid has given up root, the process may no longer set
            // its groups. The one extra group opens the way to the socket, so a refusal must rest
            // on the user id.
            if (nobody == nullptr || ::setgroups(1, groups) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
              return "drop failed";
            }
          }
          (void)links_uid;
          return Pack(Exchange(Socket(), path, body));
        });
    EXPECT_TRUE(child) << child.error().text();
    return child ? Unpack(child->output) : Reply{};
  }
  std::string Address(const std::string& slug) const {
    // The slug is inserted without JSON escaping, so it must hold no quotes or backslashes.
    return std::string(R"({"protocol":")") + kProtocol + R"(","alias":"kasia","slug":")" + slug +
           "\"}";
  }
  std::string Object(const std::string& channel, const std::string& id, std::int64_t revision,
                     const std::string& proof) const {
    return std::string(R"({"protocol":")") + kProtocol + R"(","object":{"channel_id":")" + channel +
           R"(","public_id":")" + id + R"(","revision":)" + std::to_string(revision) +
           R"(,"zizuz_proof":")" + proof + "\"}}";
  }
  // The public id of the object shown as `display` in an entry.
  static std::string IdOf(const std::string& entry, const std::string& display) {
    const std::size_t at = entry.find("\"display_name\":\"" + display + "\"");
    if (at == std::string::npos) return "";
    // Searches backwards from the display name, since public_id stands before it in the same
    // object. The 13 in the next line is the length of "public_id":" with its quotes and colon.
    const std::size_t id = entry.rfind("\"public_id\":\"", at);
    return entry.substr(id + 13, entry.find('"', id + 13) - id - 13);
  }

  e2e::StateAccount state_;
  e2e::StateAccount links_;
  gid_t public_gid_ = 0;
  std::string dir_;
  // Path of the staged copy of the service program, set in SetUp and used for each command line.
  std::string authority_;
  std::optional<testing::SmtpSink> sink_;
  std::optional<base::Process> running_;
  // A service started beside running_ to provoke a conflict; TearDown ends it too.
  std::optional<base::Process> second_;
};

TEST_F(PublicAuthorityE2E, ServesSharesOverTheSocketAndStopsOnSIGTERM) {
  Put("a.txt", "first");
  const std::string display = "raport roczny; \xc5\xbc\xc3\xb3\xc5\x82w.txt";
  Put(display, "display bytes");
  std::unique_ptr<channel::Store> store = Store();
  publicshares::manifest::Share open = Share("wakacje");
  // gone.txt is declared in the share but no commit creates it, so the two views below must differ
  // on it.
  open.Objects = {{"declaredgoneeeee", "gone.txt", "gone.txt", std::nullopt}};
  ASSERT_TRUE(store->Create(kShareOp, kRealm, open));
  publicshares::manifest::Share closed = Share("zamkniete");
  closed.Recipients = {"ann@example.org"};
  base::Result<channel::Issued<channel::Record>> made = store->Create(kClosedOp, kRealm, closed);
  ASSERT_TRUE(made) << made.error().text();
  // The invitation token is taken from Create's result, as the recipient requests below must carry
  // it.
  const std::string invitation = made->deliveries.at(0).Token;
  ASSERT_TRUE(StartServing());
  const std::vector<pid_t> children = ChildrenOf(running_->pid());
  // The mail program is the single child expected. Its pid is kept to check after shutdown that it
  // has ended.
  ASSERT_EQ(children.size(), 1u) << Log();
  const pid_t mailer = children[0];

  Reply entry = As("links", "/v1/entry", Address("wakacje"));
  ASSERT_EQ(entry.status, 200) << entry.body << Log();
  // Two Puts came before, so the newest revision is 2.
  EXPECT_EQ(IntMember(entry.body, "revision"), 2);
  EXPECT_TRUE(Member(entry.body, "revision_at").ends_with("Z")) << entry.body;
  const std::string proof = Member(entry.body, "zizuz_proof");
  EXPECT_EQ(proof.size(), 64u);
  const std::string id = IdOf(entry.body, display);
  ASSERT_EQ(id.size(), 32u) << entry.body;

  // The declared file missing at the revision: only the stored view lists it.
  EXPECT_EQ(entry.body.find("declaredgoneeeee"), std::string::npos);
  Reply inspect = As("links", "/v1/inspect", Address("wakacje"));
  ASSERT_EQ(inspect.status, 200);
  EXPECT_NE(inspect.body.find("\"public_id\":\"declaredgoneeeee\""), std::string::npos)
      << inspect.body;

  Reply check = As("links", "/v1/check", Object(kShareOp, id, 2, proof));
  ASSERT_EQ(check.status, 200) << check.body;
  Reply fetch = As("links", "/v1/fetch", Object(kShareOp, id, 2, proof));
  ASSERT_EQ(fetch.status, 200) << fetch.body;
  // The body is the 13 bytes of "display bytes", and the length and MD5 headers must agree with
  // it. The cache key must equal the one from the check request for the same object.
  EXPECT_EQ(fetch.body, "display bytes");
  EXPECT_EQ(fetch.headers["content-length"], "13");
  EXPECT_EQ(fetch.headers["x-torvex-md5"], base::Md5Hex("display bytes"));
  EXPECT_EQ(fetch.headers["x-torvex-cache-key"], Member(check.body, "cache_key"));
  // The name holds non-ASCII letters, so it travels as unpadded Base64URL in the header and is
  // decoded before comparing.
  base::Result<std::string> name =
      base::Base64URLDecode(fetch.headers["x-torvex-display-name"], base::Padding::kWithout);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, display);
  // Nothing of the download stays staged; only the sweeper's own files do.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Staging())) {
      const std::string name = e.path().filename().string();
      // The maintenance files stay for the life of the service and would keep the list from
      // becoming empty.
      if (!name.starts_with(".maintenance")) names.push_back(name);
    }
    return names;
  };
  (void)Within(5s, [&] { return left().empty(); });
  // The result of the wait is dropped because this comparison decides, and on failure it prints
  // the names left over.
  EXPECT_EQ(left(), std::vector<std::string>{});

  // A commit shows at the next entry.
  Put("b.txt", "second");
  // The share has no fixed revision, so the third commit must move it to 3 without a restart.
  EXPECT_EQ(IntMember(As("links", "/v1/entry", Address("wakacje")).body, "revision"), 3);

  // Peers: root is served; an account with only the group is closed unanswered.
  EXPECT_EQ(As("root", "/v1/entry", Address("wakacje")).status, 200);
  Reply stranger = As("stranger", "/v1/entry", Address("wakacje"));
  EXPECT_EQ(stranger.status, 0);
  EXPECT_TRUE(stranger.body.empty());

  // A recipient code through the mail child to the relay, and back.
  const std::string request = std::string(R"({"protocol":")") + kProtocol +
                              R"(","request":{"alias":"kasia","slug":"zamkniete","invitation":")" +
                              invitation + "\"}}";
  Reply requested = As("links", "/v1/recipient/request", request);
  ASSERT_EQ(requested.status, 200) << requested.body << Log();
  EXPECT_EQ(requested.body, "{\"status\":\"accepted\"}\n");
  EXPECT_EQ(As("links", "/v1/recipient/request", request).body, "{\"status\":\"accepted\"}\n");
  std::string code;
  ASSERT_TRUE(Within(40s, [&] {
    base::Result<std::vector<testing::ReceivedMessage>> got = sink_->messages();
    if (!got) return false;
    for (const testing::ReceivedMessage& m : *got) {
      std::smatch match;
      // A later match replaces an earlier one, so with several messages the last in the list
      // supplies the code. The word boundaries reject eight digits inside a longer number.
      if (std::regex_search(m.content, match, std::regex("\\b[0-9]{8}\\b"))) code = match.str();
    }
    return !code.empty();
  })) << Log();
  std::string verify = request;
  // The request ends in two closing braces. Inserting before them puts the code inside the inner
  // object: "invitation":"X"}} becomes "invitation":"X","code":"12345678"}}.
  verify.insert(verify.size() - 2, ",\"code\":\"" + code + "\"");
  Reply grant = As("links", "/v1/recipient/verify", verify);
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(Member(grant.body, "invitation_sha256"), base::Sha256Hex(invitation));

  ASSERT_EQ(running_->signal(SIGTERM), base::Error());
  EXPECT_EQ(Ended(*running_), 0) << Log();
  running_.reset();
  // Checked without waiting: the service must have ended its mail child before it exits itself.
  EXPECT_FALSE(Alive(mailer));
  // symlink_status looks at the directory entry itself, so even a dangling link at this path would
  // count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  std::ifstream status(Staging() + "/.maintenance-status.json");
  std::stringstream text;
  text << status.rdbuf();
  EXPECT_NE(text.str().find("\"state\":\"stopped\""), std::string::npos) << text.str();
}

TEST_F(PublicAuthorityE2E, PinnedShareAppearsAtItsRevision) {
  // Four commits leave the repository at revision 4, one short of the revision the share is fixed
  // to.
  for (int i = 0; i < 4; ++i) Put("a.txt", "v" + std::to_string(i));
  std::unique_ptr<channel::Store> store = Store();
  publicshares::manifest::Share share = Share("wakacje");
  share.DoNotFollow = 5;
  ASSERT_TRUE(store->Create(kShareOp, kRealm, share));
  ASSERT_TRUE(StartServing());
  EXPECT_EQ(As("links", "/v1/entry", Address("wakacje")).status, 404);
  Put("a.txt", "five");
  Put("a.txt", "six");
  Reply e = As("links", "/v1/entry", Address("wakacje"));
  // By now the repository is at revision 6, yet the share must still show 5.
  EXPECT_EQ(IntMember(e.body, "revision"), 5) << e.body;
}

// A stand-in mail program that records its pid and ends as told.
void MailStandIn(const std::string& dir, const std::string& tail) {
  // $$ is the pid of the shell. A tail that begins with exec keeps that pid, so the file names the
  // process that goes on running.
  e2e::WriteText(dir + "/libexec/torvex-mail",
                 "#!/bin/sh\necho $$ > " + dir + "/run/mail.pid\n" + tail + "\n", 0755);
}

TEST_F(PublicAuthorityE2E, MailChildEndingStopsTheService) {
  struct Case {
    std::string tail;
    std::string message;
  };
  const Case cases[] = {
      {"exit 78", "torvex-public-authority: public share mailer: exit status 78\n"},
      {"exit 0", "torvex-public-authority: public share mailer: public share mailer stopped\n"},
  };
  for (const Case& c : cases) {
    MailStandIn(dir_, c.tail);
    // A local slot leaves running_ empty, so files are handed over again for each case.
    std::optional<base::Process> p;
    Start(p, Config());
    ASSERT_TRUE(p);
    EXPECT_EQ(Ended(*p), 1) << c.tail;
    EXPECT_TRUE(Log().ends_with(c.message)) << Log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(Socket()))) << c.tail;
  }
}

// Processes whose command line holds `marker`.
std::vector<pid_t> Running(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by zero bytes, hence the binary read. The marker must
    // lie within a single argument to be found.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(marker) != std::string::npos && Alive(std::stoi(name))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

TEST_F(PublicAuthorityE2E, RelativeSvnlookFailsAfterTheChildStartedAndKillsIt) {
  // A sleep no other process runs: the mail child as long as it lives.
  const std::string marker = "0." + std::to_string(::getpid()) + "7";
  MailStandIn(dir_, "exec /bin/sleep 300 " + marker);
  Settings s;
  s.svnlook = "svnlook";
  Configure(Config(), s);
  std::optional<base::Process> p;
  Start(p, Config());
  ASSERT_TRUE(p);
  EXPECT_EQ(Ended(*p), 1);
  EXPECT_EQ(Log(), "torvex-public-authority: svnlook path must be absolute\n");
  // The child's end may become visible a little after the service's, so this polls.
  EXPECT_TRUE(Within(5s, [&] { return Running(marker).empty(); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
}

TEST_F(PublicAuthorityE2E, RefusedStarts) {
  MailStandIn(dir_, "exec /bin/sleep 300");
  ASSERT_TRUE(StartServing());
  // Same staging root: refused before any socket or child.
  Settings same_staging;
  // Only the socket differs from the running service, so the staging root is the single cause of
  // conflict.
  same_staging.socket = dir_ + "/sock/other.sock";
  Configure(dir_ + "/etc/same-staging.json", same_staging);
  Start(second_, dir_ + "/etc/same-staging.json", "second.log");
  ASSERT_TRUE(second_);
  EXPECT_EQ(Ended(*second_), 1);
  second_.reset();
  EXPECT_TRUE(
      Log("second.log")
          .starts_with("torvex-public-authority: storage already owned or lock unavailable: "))
      << Log("second.log");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/sock/other.sock")));
  // Same socket: already listening, no child.
  Settings same_socket;
  // The reverse case: a staging root of its own, but the socket path of the running service.
  same_socket.staging = dir_ + "/staging2";
  Configure(dir_ + "/etc/same-socket.json", same_socket);
  // Removes the pid file of the first service's child, so that a new one could come only from the
  // second service.
  fs::remove(dir_ + "/run/mail.pid");
  Start(second_, dir_ + "/etc/same-socket.json", "second.log");
  ASSERT_TRUE(second_);
  EXPECT_EQ(Ended(*second_), 1);
  second_.reset();
  EXPECT_EQ(Log("second.log"),
            "torvex-public-authority: backchannel socket is already listening\n");
  EXPECT_FALSE(fs::exists(dir_ + "/run/mail.pid"));
  // The refused start must not remove the socket of the service that is still listening.
  EXPECT_TRUE(fs::exists(fs::symlink_status(Socket())));
  ASSERT_EQ(running_->signal(SIGTERM), base::Error());
  EXPECT_EQ(Ended(*running_), 0) << Log();
  running_.reset();

  // Disabled.
  Settings off;
  off.enabled = false;
  // The main configuration is rewritten once the first service has stopped, so both runs below see
  // public shares turned off.
  Configure(Config(), off);
  e2e::Outcome out = RunOnce({"-config", Config()});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "torvex-public-authority: public shares are disabled\n");
  out = RunOnce({"-config", Config(), "-check-maintenance"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "torvex-public-authority: public shares are disabled\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  // An unknown option gives status 2, apart from the 1 used for refused starts.
  EXPECT_EQ(RunOnce({"-nope"}).status, 2);
}

TEST_F(PublicAuthorityE2E, SocketFileStates) {
  MailStandIn(dir_, "exec /bin/sleep 300");
  // A regular file is refused and left.
  e2e::WriteText(Socket(), "x", 0600);
  e2e::Outcome out = RunOnce({"-config", Config()});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "torvex-public-authority: backchannel endpoint must be a Unix socket without access "
            "for others\n");
  EXPECT_TRUE(fs::is_regular_file(Socket()));
  fs::remove(Socket());
  // A stale socket left by a crash is replaced: 0660 and the group.
  ASSERT_TRUE(StartServing());
  // SIGKILL leaves no chance to clean up, so the socket file stays without a listener. That
  // separates this case from the socket already in use in RefusedStarts.
  ASSERT_EQ(running_->signal(SIGKILL), base::Error());
  Ended(*running_);
  running_.reset();
  ASSERT_TRUE(fs::exists(fs::symlink_status(Socket())));
  ASSERT_TRUE(StartServing());
  struct stat st {};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, public_gid_);
  // A socket replaced behind its back is left at shutdown.
  fs::rename(Socket(), dir_ + "/sock/moved.sock");
  // Binding creates a new socket file at the old path, and Python leaves it there on exit. The
  // path is the same but the file is another, and shutdown must notice that.
  e2e::Tool(
      "python3",
      {"-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", Socket()});
  ASSERT_EQ(running_->signal(SIGTERM), base::Error());
  EXPECT_EQ(Ended(*running_), 0) << Log();
  running_.reset();
  EXPECT_TRUE(fs::exists(fs::symlink_status(Socket())));
}

TEST_F(PublicAuthorityE2E, CheckMaintenance) {
  MailStandIn(dir_, "exec /bin/sleep 300");
  Settings s;
  // A short interval lets the status go stale within seconds.
  s.extra = ", \"cleanup_interval\": \"1s\"";
  Configure(Config(), s);
  // Missing: nothing ran yet.
  e2e::Outcome missing = RunOnce({"-config", Config(), "-check-maintenance"});
  EXPECT_EQ(missing.status, 1);
  // The check still prints a report when no status exists: the state is empty and the exit status
  // is 1.
  EXPECT_NE(missing.out.find("\"state\":\"\""), std::string::npos) << missing.out;
  ASSERT_TRUE(StartServing());
  // Polled because the first maintenance run may finish after the socket already answers.
  ASSERT_TRUE(Within(10s, [&] {
    return RunOnce({"-config", Config(), "-check-maintenance"}).status == 0;
  }));
  e2e::Outcome healthy = RunOnce({"-config", Config(), "-check-maintenance"});
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_TRUE(healthy.out.starts_with("{\"schema\":\"torvex.public-storage-maintenance/v1\""))
      << healthy.out;
  // One newline in the output means the report is a single line.
  EXPECT_EQ(std::count(healthy.out.begin(), healthy.out.end(), '\n'), 1);
  ASSERT_EQ(running_->signal(SIGTERM), base::Error());
  EXPECT_EQ(Ended(*running_), 0);
  running_.reset();
  std::this_thread::sleep_for(2500ms);  // past twice the interval: stale
  e2e::Outcome stale = RunOnce({"-config", Config(), "-check-maintenance"});
  EXPECT_EQ(stale.status, 1);
  // The report still shows the last stored state, while the reason for the failure goes to
  // standard error.
  EXPECT_NE(stale.out.find("\"state\":\"stopped\""), std::string::npos) << stale.out;
  EXPECT_TRUE(stale.err.starts_with("torvex-public-authority: ")) << stale.err;
}

TEST_F(PublicAuthorityE2E, CrashWhileStagingTakesTheMailChildAlong) {
  const std::string big = dir_ + "/scratch";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'q');
    // 256 blocks of 1 MiB make staging take long enough to be caught in progress. The inner scope
    // closes the stream before svnmucc reads the file.
    for (int i = 0; i < 256; ++i) out << block;
  }
  Svnmucc({"put", big, "big.bin"});
  fs::remove(big);
  ASSERT_TRUE(Store()->Create(kShareOp, kRealm, Share("wakacje")));
  ASSERT_TRUE(StartServing());
  const std::vector<pid_t> children = ChildrenOf(running_->pid());
  ASSERT_EQ(children.size(), 1u);
  Reply entry = As("links", "/v1/entry", Address("wakacje"));
  ASSERT_EQ(entry.status, 200);
  const std::string object =
      Object(kShareOp, IdOf(entry.body, "big.bin"), 1, Member(entry.body, "zizuz_proof"));
  // The request blocks until the service dies, so it runs in a thread. Its broken answer is of no
  // interest.
  std::thread download([&] { (void)Exchange(Socket(), "/v1/fetch", object); });
  auto staged = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Staging())) {
      if (e.path().filename().string().starts_with(".public-share-leaf-"))
        names.push_back(e.path());
    }
    return names;
  };
  // The outcome is kept and asserted after the join, because leaving the test with a joinable
  // thread would terminate the whole program.
  const bool staging = Within(30s, [&] { return !staged().empty(); });
  ASSERT_EQ(running_->signal(SIGKILL), base::Error());
  Ended(*running_);
  running_.reset();
  download.join();
  ASSERT_TRUE(staging);
  // The killed service could not stop its child, so the child has to end by itself; that may take
  // a moment.
  EXPECT_TRUE(Within(10s, [&] { return !Alive(children[0]); }));
  // The half-written file must still be there, otherwise the cleanup after the restart would prove
  // nothing.
  ASSERT_EQ(staged().size(), 1u);

  ASSERT_TRUE(StartServing());
  ASSERT_TRUE(Within(10s, [&] { return staged().empty(); }));
  std::string status;
  ASSERT_TRUE(Within(10s, [&] {
    // The file is read anew at each try, as it may be missing or still hold the state from before
    // the crash.
    std::ifstream in(Staging() + "/.maintenance-status.json");
    std::stringstream s;
    s << in.rdbuf();
    status = s.str();
    return status.find("\"state\":\"checked\"") != std::string::npos;
  })) << status;
  // One removed file matches the single leaf counted before the restart.
  EXPECT_NE(status.find("\"removed_files\":1"), std::string::npos) << status;
  // Reuses the object from before the crash, so its proof must still hold after a restart.
  Reply fetched = As("links", "/v1/fetch", object);
  EXPECT_EQ(fetched.status, 200);
  // 256 shifted left by 20 is 268435456 bytes, the full size: the interrupted copy must not be
  // served.
  EXPECT_EQ(fetched.body.size(), 256u << 20);
  EXPECT_EQ(fetched.headers["x-torvex-md5"], base::Md5Hex(std::string(256u << 20, 'q')));
}

}  // namespace
}  // namespace torvex
