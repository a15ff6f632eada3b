// torvex-links as a process: start-up refusals, the ban socket, the
// maintenance check, and shutdown with requests in flight, spoken to over
// FastCGI as a web server would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/json.hpp"
#include "public-shares/storage/maintenance_status.hpp"
#include "tests/links_service_fcgi_client.hpp"

namespace torvex::tests {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
using std::chrono::seconds;

// Serves as user and as group id; the tests also expect the group `nogroup` to have this number.
constexpr uid_t kNobody = 65534;

// The lines of the CGI head of an answer.
std::vector<std::string> headLines(const std::string& out) {
  std::vector<std::string> head;
  // A head without its closing blank line yields no lines at all, so a half-sent head cannot pass
  // for a whole one.
  const std::size_t end = out.find("\r\n\r\n");
  std::size_t at = 0;
  while (end != std::string::npos && at < end) {
    // This search cannot fail inside the loop, because the blank line at `end` itself begins with
    // a line break. After the last head line `at` becomes `end` + 2 and the loop stops.
    const std::size_t nl = out.find("\r\n", at);
    head.push_back(out.substr(at, nl - at));
    at = nl + 2;
  }
  return head;
}

// Empty both for an empty body and for an answer without a complete head; tests that must tell
// these apart look at the head too.
std::string body(const std::string& out) {
  const std::size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? "" : out.substr(end + 4);
}

// `process` is empty when the start failed or once the end was waited for. The two paths stay
// usable after that, so a test can read the output of a finished program.
struct Started {
  std::optional<base::Process> process;
  std::string stderr_path;
  std::string stdout_path;
};

// Each test gets its own directory holding the configuration, key and sockets. A test first
// changes `sections_` or the directories, then calls serve, refusal or start; the configuration is
// written from `sections_` at that moment, so later changes do not touch a service already
// running.
class LinksServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("links-svc-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // These modes are ones the service accepts, so a refusal test only has to spoil the one thing
    // it is about. The directory of the FastCGI socket is deliberately absent here: tests either
    // make it or leave that to the service.
    ASSERT_EQ(::mkdir(authDir().c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(banDir().c_str(), 0700), 0);
    ASSERT_TRUE(WriteText(dir_ + "/visit.key", base::Base64Encode(std::string(32, 'v')) + "\n"));
    // The values are raw JSON text pasted into the configuration, so a plain string must bring its
    // own quotes, as the schema and the key file path do.
    sections_ = {
        {"schema", "\"torvex.public-links/v1\""},
        {"fastcgi", fmt::format(R"({{"network":"unix","address":"{}"}})", fcgiSocket())},
        {"backchannel", fmt::format(R"({{"network":"unix","address":"{}/authority.sock"}})", authDir())},
        {"visit_key_file", fmt::format("\"{}/visit.key\"", dir_)},
        {"abuse", fmt::format(R"({{"signal_socket":"{}"}})", banSocket())},
    };
  }
  void TearDown() override {
    for (Started* run : running_) stop(*run);
    base::Command rm;
    rm.path = "/bin/rm";
    rm.args = {"-rf", "--", dir_};
    (void)rm.run(base::Background());
  }

  std::string authDir() const { return dir_ + "/auth"; }
  std::string banDir() const { return dir_ + "/ban"; }
  std::string banSocket() const { return banDir() + "/ban.sock"; }
  std::string fcgiSocket() const { return dir_ + "/run/fcgi/links.sock"; }
  std::string cacheRoot() const { return dir_ + "/cache"; }

  // Sections come out in key order, since the map is sorted, and one with an empty value is left
  // out. The comma depends on the text already being longer than the opening brace, so a skipped
  // first section leaves no stray comma. Calls with the same name overwrite the same file.
  std::string writeConfig(const std::string& name = "links.json") {
    std::string text = "{";
    for (const auto& [key, value] : sections_) {
      if (value.empty()) continue;
      if (text.size() > 1) text += ",";
      text += fmt::format("\"{}\":{}", key, value);
    }
    text += "}";
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteText(path, text, 0644));
    return path;
  }

  Started start(const std::string& program, std::vector<std::string> args) {
    // Static, so the number keeps rising over all starts of the test program and each start has
    // its own pair of output files. It is raised for the first path and reused for the second.
    static int count = 0;
    Started run;
    run.stderr_path = fmt::format("{}/stderr-{}", dir_, ++count);
    run.stdout_path = fmt::format("{}/stdout-{}", dir_, count);
    // Output goes straight to files, not pipes: nobody has to drain it while the program runs, and
    // a failing test can print it at any moment.
    base::Result<base::Fd> err = base::OpenFile(run.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::Result<base::Fd> out = base::OpenFile(run.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(err && out);
    base::Command cmd;
    cmd.path = program;
    cmd.args = std::move(args);
    cmd.stdout_to = base::Output::ToFd(out->get());
    cmd.stderr_to = base::Output::ToFd(err->get());
    base::Result<base::Process> started = cmd.start(base::Background());
    // The function returns a value, so it can only note the failure and go on. Callers therefore
    // check `process` before they use it.
    EXPECT_TRUE(started) << started.error().text();
    if (started) run.process.emplace(std::move(*started));
    return run;
  }

  // Runs the program to its end; its exit code.
  int finish(Started& run, std::string_view what) {
    // Needs a run whose process did start, since the optional is used unchecked. A program that
    // does not end within 20 seconds fails the test and gives -1, which no expected exit code
    // equals.
    base::Result<base::ProcessState> state = base::testing::WaitWithin(*run.process, what, seconds(20));
    // Cleared whether or not the wait succeeded, so a later stop on the same run does nothing.
    run.process.reset();
    EXPECT_TRUE(state) << state.error().text();
    return state ? state->exit_code : -1;
  }

  void stop(Started& run) {
    // Nothing to do for a start that failed or a program already waited for.
    if (!run.process) return;
    (void)run.process->signal(SIGKILL);
    (void)base::testing::WaitWithin(*run.process, "torvex-links", seconds(10));
    run.process.reset();
  }

  // Starts the service and waits until both its sockets are there.
  Started serve(const std::string& program = TORVEX_LINKS_PATH) {
    Started run = start(program, {"-config", writeConfig()});
    running_.push_back(&run);
    // The wait looks at the fixture's own two paths. A test that moves either socket or drops the
    // `abuse` section cannot start its service through here: the wait would run out its 20 seconds
    // and fail.
    EXPECT_TRUE(WaitUntil([&] { return Exists(fcgiSocket()) && Exists(banSocket()); }))
        << ReadText(run.stderr_path);
    running_.pop_back();
    return run;
  }

  // The one line of a start that must fail with exit 1.
  std::string refusal() {
    Started run = start(TORVEX_LINKS_PATH, {"-config", writeConfig()});
    EXPECT_EQ(finish(run, "refused torvex-links"), 1);
    // One line exactly is demanded, so a refusal that also logs something else fails here even
    // when its first line is right.
    const std::vector<std::string> got = Lines(ReadText(run.stderr_path));
    EXPECT_EQ(got.size(), 1u) << ReadText(run.stderr_path);
    return got.empty() ? "" : got.front();
  }

  std::string dir_;
  std::map<std::string, std::string> sections_;
  std::vector<Started*> running_;
};

// The order carries the test: one request is held open, a second connection is left idle after an
// answer, then SIGTERM arrives. The sockets must vanish first, the idle connection must then be
// refused politely, and the process may end only after the held request has been released and
// answered.
TEST_F(LinksServiceTest, ShutdownDrainsRequestsInFlight) {
  Started run = serve(TORVEX_LINKS_TEST_PAGES_PATH);
  ASSERT_TRUE(run.process);
  running_.push_back(&run);

  // libfcgi drops a local connection that sends nothing for 2 s: each
  // request goes out as soon as its connection is made.
  const std::string release = dir_ + "/release";
  base::Result<FCGIClient> slow = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(slow);
  ASSERT_FALSE(slow->Send(GetParams("/block?" + release)));
  // The stop text makes Read return in the middle of the answer, with `ended` still false. That
  // proves the handler is running before the signal is sent.
  base::Result<FCGIAnswer> started = slow->Read("started\n");
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(started->ended);

  base::Result<FCGIClient> kept = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(kept);
  base::Result<FCGIAnswer> first = kept->Get("/hello");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->ended);
  EXPECT_EQ(body(first->stdout_data), "ok\n");

  ASSERT_FALSE(run.process->signal(SIGTERM));
  // Both sockets go before the request in flight ends.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(fcgiSocket()) && !Exists(banSocket()); }))
      << ReadText(run.stderr_path);
  // The kept connection is still served, but refused once the counter stopped.
  base::Result<FCGIAnswer> late = kept->Get("/hello");
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_TRUE(late->ended);
  EXPECT_EQ(headLines(late->stdout_data).front(), "Status: 503 Service Unavailable");
  EXPECT_EQ(body(late->stdout_data), "service stopping\n");

  // The process waits for the request in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Zero from a non-blocking wait means the child is still running. Nothing is reaped, so finish
  // can still collect the exit code later. The pause before it gives a process that would not wait
  // the time to end.
  ASSERT_EQ(::waitpid(run.process->pid(), nullptr, WNOHANG), 0);
  // Creating this file lets the held handler go on; its path was passed as the query of the
  // request.
  ASSERT_TRUE(WriteText(release, ""));
  base::Result<FCGIAnswer> done = slow->Read();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->ended);
  // Both parts appear, because the client kept the text of the first Read and this one only added
  // to it.
  EXPECT_EQ(body(done->stdout_data), "started\ndone\n");
  running_.pop_back();
  EXPECT_EQ(finish(run, "stopping torvex-links"), 0) << ReadText(run.stderr_path);
  EXPECT_EQ(ReadText(run.stderr_path), "");
}

// Covers a handler that fails after its head was begun and one that fails before it. In the first
// case the status cannot be changed any more; in the second the client must get a complete 500
// answer. Both use one connection, which has to survive them.
TEST_F(LinksServiceTest, FailingHandlerCostsOneRequest) {
  Started run = serve(TORVEX_LINKS_TEST_PAGES_PATH);
  ASSERT_TRUE(run.process);
  running_.push_back(&run);
  base::Result<FCGIClient> c = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(c);

  base::Result<FCGIAnswer> after = c->Get("/throw-after-status");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->ended);
  const std::vector<std::string> head = headLines(after->stdout_data);
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head.front(), "Status: 200 OK");
  // Starts at offset 1 to pass over the leading status line, so that a second head sent after the
  // failure would be found.
  EXPECT_EQ(after->stdout_data.find("Status:", 1), std::string::npos) << after->stdout_data;

  base::Result<FCGIAnswer> before = c->Get("/throw");
  ASSERT_TRUE(before) << before.error().text();
  // The whole list is compared, so an additional, missing or reordered head line fails as well.
  EXPECT_EQ(headLines(before->stdout_data),
            (std::vector<std::string>{"Status: 500 Internal Server Error", "Cache-Control: no-store",
                                      "Content-Security-Policy: default-src 'none'",
                                      "Content-Type: text/plain; charset=utf-8",
                                      "X-Content-Type-Options: nosniff"}));
  EXPECT_EQ(body(before->stdout_data), "internal error\n");

  // The service goes on.
  base::Result<FCGIAnswer> next = c->Get("/");
  ASSERT_TRUE(next);
  EXPECT_EQ(body(next->stdout_data), "ok\n");

  ASSERT_FALSE(run.process->signal(SIGTERM));
  running_.pop_back();
  EXPECT_EQ(finish(run, "stopping torvex-links"), 0);
  const std::string err = ReadText(run.stderr_path);
  // The log may say that a request failed and whether its answer had begun, but must not contain
  // this text.
  EXPECT_EQ(err.find("secret-panic-value"), std::string::npos) << err;
  const std::vector<std::string> got = Lines(err);
  ASSERT_FALSE(got.empty());
  // The request that failed after its status was made first, so its entry leads the log. The entry
  // with `false` comes somewhere after that one's frames and is searched for in the whole text.
  EXPECT_EQ(got.front(), "torvex-links: request panic; response_started=true") << err;
  EXPECT_NE(err.find("torvex-links: request panic; response_started=false"), std::string::npos);
  // Frames follow as "function:line".
  ASSERT_GT(got.size(), 1u);
  EXPECT_NE(got[1].rfind(':'), std::string::npos);
}

TEST_F(LinksServiceTest, RequestsReachTheHandlerAsSent) {
  Started run = serve(TORVEX_LINKS_TEST_PAGES_PATH);
  ASSERT_TRUE(run.process);
  running_.push_back(&run);
  base::Result<FCGIClient> c = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(c);
  // More than the 65535 bytes one record can hold, so the service has to join the body from
  // several records.
  const std::string payload(70000, 'b');
  // One name appears twice on purpose: the pairs are sent in this order, and both values must come
  // out as separate header lines, not merged or overwritten.
  ASSERT_FALSE(c->Send({{"REQUEST_METHOD", "POST"},
                        {"REQUEST_URI", "/echo/a%20b%2Fc?x=%20y&z"},
                        {"QUERY_STRING", "x=%20y&z"},
                        {"REMOTE_ADDR", "2001:db8::7"},
                        {"REMOTE_PORT", "5000"},
                        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                        {"CONTENT_LENGTH", std::to_string(payload.size())},
                        {"HTTP_X_FORWARDED_FOR", "192.0.2.1"},
                        {"HTTP_X_FORWARDED_FOR", "198.51.100.2"},
                        {"HTTP_ACCEPT_LANGUAGE", "en"}},
                       payload));
  base::Result<FCGIAnswer> a = c->Read();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->ended);
  // The target stays as sent while the path is decoded: `a%20b%2Fc` becomes `a b/c`. The query
  // keeps its escapes, and an IPv6 address gets brackets before the port is added.
  EXPECT_EQ(body(a->stdout_data), "method=POST\nuri=/echo/a%20b%2Fc?x=%20y&z\npath=/echo/a b/c\n"
                                  "query=x=%20y&z\nremote=[2001:db8::7]:5000\nlength=70000\n"
                                  "Content-Type: application/x-www-form-urlencoded\n"
                                  "Content-Length: 70000\n"
                                  "X-Forwarded-For: 192.0.2.1\nX-Forwarded-For: 198.51.100.2\n"
                                  "Accept-Language: en\nbody=" + payload + "\n");

  base::Result<FCGIAnswer> bad = c->Get("/echo%zz");
  ASSERT_TRUE(bad);
  // A malformed escape still reaches the handler, with the target as sent.
  EXPECT_EQ(headLines(bad->stdout_data).front(), "Status: 200 OK");
  // For a target that cannot be decoded the path is left empty, not filled with a guess.
  EXPECT_NE(body(bad->stdout_data).find("uri=/echo%zz\npath=\n"), std::string::npos)
      << bad->stdout_data;

  // An abort closes the connection without an end record.
  base::Result<FCGIAnswer> broken = c->Get("/abort");
  ASSERT_TRUE(broken) << broken.error().text();
  // Read takes a closed connection as a result, not an error, so this flag is what tells a cut
  // answer from a complete one. The old client is of no use afterwards, hence the new connection
  // below.
  EXPECT_FALSE(broken->ended);
  EXPECT_EQ(body(broken->stdout_data), "partial");
  // The service goes on.
  base::Result<FCGIClient> again = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(again);
  base::Result<FCGIAnswer> ok = again->Get("/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(body(ok->stdout_data), "ok\n");
}

TEST_F(LinksServiceTest, BanSocketAnswersEmptyList) {
  Started run = serve();
  ASSERT_TRUE(run.process);
  running_.push_back(&run);
  struct stat st {};
  ASSERT_EQ(::lstat(banSocket().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so these are compared too.
  // The ban socket is for its owner alone, while the FastCGI socket also admits its group.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  ASSERT_EQ(::lstat(fcgiSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660);
  // Asked twice, to show that serving one connection does not use up the listener.
  for (int i = 0; i < 2; ++i) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, banSocket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    base::Result<std::string> got = base::testing::ReadWithin(fd.get(), '\0', "ban list", seconds(10));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "[]\n");
  }
}

// The web server's account reaches a socket in directories the service
// created, through the socket group.
TEST_F(LinksServiceTest, CreatedSocketDirectoryLetsTheSocketGroupIn) {
  sections_["fastcgi"] =
      fmt::format(R"({{"network":"unix","address":"{}","socket_group":"nogroup"}})", fcgiSocket());
  Started run = serve();
  ASSERT_TRUE(run.process);
  running_.push_back(&run);
  // Neither directory exists before the start, so the service makes both levels, and each must let
  // the group pass or the socket below stays out of reach.
  for (const std::string& d : {dir_ + "/run", dir_ + "/run/fcgi"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750) << d;
    EXPECT_EQ(st.st_gid, kNobody) << d;
  }
  // Giving up root cannot be taken back, so it is done in a child process. The child reports by
  // the returned text, which the parent compares.
  base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&]() -> std::string {
    if (!base::testing::DropTo(kNobody, kNobody)) return "drop failed";
    base::Result<FCGIClient> c = FCGIClient::Dial(fcgiSocket());
    if (!c) return c.error().text();
    base::Result<FCGIAnswer> a = c->Get("/");
    if (!a) return a.error().text();
    return headLines(a->stdout_data).empty() ? "no head" : headLines(a->stdout_data).front();
  });
  ASSERT_TRUE(child) << child.error().text();
  // A 404 is the success here: no share lives at `/`, and an HTTP answer at all proves that the
  // other account got through to the service.
  EXPECT_EQ(child->output, "Status: 404 Not Found");
}

TEST_F(LinksServiceTest, StaleSocketIsReplacedAndRegularFileRefused) {
  ASSERT_EQ(::mkdir((dir_ + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/run/fcgi").c_str(), 0755), 0);
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a name with nobody listening, as a killed service would leave.
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, fcgiSocket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(Exists(fcgiSocket()));
  Started run = serve();
  ASSERT_TRUE(run.process);
  running_.push_back(&run);
  // The file system may give the new socket the old inode: it is told by
  // answering.
  base::Result<FCGIClient> c = FCGIClient::Dial(fcgiSocket());
  ASSERT_TRUE(c) << c.error().text();
  base::Result<FCGIAnswer> a = c->Get("/");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->ended);
  ASSERT_FALSE(run.process->signal(SIGTERM));
  running_.pop_back();
  EXPECT_EQ(finish(run, "stopping torvex-links"), 0);
  // An orderly stop removes the socket, which also frees the name for the regular file below.
  EXPECT_FALSE(Exists(fcgiSocket()));

  ASSERT_TRUE(WriteText(fcgiSocket(), "not a socket"));
  EXPECT_EQ(refusal(), "torvex-links: fastcgi listener: fastcgi address exists and is not a socket");
  // The refused start must not leave its other socket behind either.
  EXPECT_FALSE(Exists(banSocket()));
}

TEST_F(LinksServiceTest, BanSocketRefusals) {
  ASSERT_EQ(::mkdir((dir_ + "/run").c_str(), 0755), 0);
  const std::string leftover = "torvex-links: abuse signal socket path already exists or is inaccessible";
  const std::string private_dir = "torvex-links: abuse signal socket requires a private 0700 directory";
  // A file at the ban path is refused, unlike the old socket at the FastCGI address, which the
  // service replaces.
  ASSERT_TRUE(WriteText(banSocket(), ""));
  EXPECT_EQ(refusal(), leftover);
  // The FastCGI socket this start made is gone again.
  EXPECT_FALSE(Exists(fcgiSocket()));
  // Removed so that the refusals below can only come from the directory.
  ASSERT_EQ(::unlink(banSocket().c_str()), 0);

  // One mode opens the directory to the group, the other gives group and others no more than
  // passage; either is already too much.
  for (const mode_t mode : {0750, 0711}) {
    ASSERT_EQ(::chmod(banDir().c_str(), mode), 0);
    EXPECT_EQ(refusal(), private_dir) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(banDir().c_str(), 0700), 0);
  // Changing the owner needs root, so this test has to run as root. The mode is back at 0700,
  // which leaves the owner as the only thing wrong.
  ASSERT_EQ(::chown(banDir().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(refusal(), private_dir) << "directory of another account";
  ASSERT_EQ(::chown(banDir().c_str(), 0, 0), 0);

  // The target meets the rules itself, being private and newly made by this account, so the
  // refusal must come from the link in the path.
  const std::string real = dir_ + "/real-ban";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = dir_ + "/ban-link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  sections_["abuse"] = fmt::format(R"({{"signal_socket":"{}/ban.sock"}})", link);
  EXPECT_EQ(refusal(), private_dir) << "link";
}

TEST_F(LinksServiceTest, BackchannelDirectoryRefusals) {
  const std::string prefix = "torvex-links: config: backchannel directory: ";
  // A row spoils one property of the directory or its parent and names a part of the message
  // expected for it. Parents have different names because all rows share one test directory.
  struct Row {
    std::string name;
    std::string parent;
    mode_t parent_mode;
    uid_t parent_owner;
    mode_t dir_mode;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"others bit", "others", 0755, 0, 0751, "must be private or restricted to the socket group"},
      {"foreign owner", "foreign", 0755, kNobody, 0750, "untrusted backchannel directory owner"},
      {"world-writable ancestor", "open", 0777, 0, 0750, "writable by other accounts"},
  };
  for (const Row& row : rows) {
    const std::string parent = dir_ + "/" + row.parent;
    const std::string auth = parent + "/auth";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir: with 022, 0777 would become 0755 and the
    // world-writable row would test nothing. A separate chmod sets the exact bits.
    ASSERT_EQ(::chmod(parent.c_str(), row.parent_mode), 0);
    // Only the parent changes owner; the directory inside stays with the test's account. The
    // foreign-owner row thus shows that ancestors are checked as well.
    ASSERT_EQ(::chown(parent.c_str(), row.parent_owner, 0), 0);
    ASSERT_EQ(::mkdir(auth.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(auth.c_str(), row.dir_mode), 0);
    sections_["backchannel"] = fmt::format(R"({{"network":"unix","address":"{}/a.sock"}})", auth);
    const std::string got = refusal();
    // Searching backwards from position 0 can match only at the start, so 0 means that the message
    // begins with the prefix.
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << row.name << ": " << got;
    EXPECT_NE(got.find(row.why), std::string::npos) << row.name << ": " << got;
  }
}

TEST_F(LinksServiceTest, SecondInstanceOnOneCacheRootFails) {
  sections_["cache"] = fmt::format(R"({{"enabled":true,"root":"{}","max_size":1048576}})", cacheRoot());
  Started first = serve();
  ASSERT_TRUE(first.process);
  running_.push_back(&first);
  // The second instance gets its own FastCGI address and no ban socket, so the cache root is the
  // only thing left to collide.
  sections_["fastcgi"] = fmt::format(R"({{"network":"unix","address":"{}/second.sock"}})", dir_);
  sections_.erase("abuse");
  const std::string got = refusal();
  EXPECT_EQ(got.rfind("torvex-links: ", 0), 0u) << got;
  // The loser must leave no socket, and the first service must keep its own and still be running.
  EXPECT_FALSE(Exists(dir_ + "/second.sock"));
  EXPECT_TRUE(Exists(fcgiSocket()));
  EXPECT_EQ(::waitpid(first.process->pid(), nullptr, WNOHANG), 0);
}

TEST_F(LinksServiceTest, CheckMaintenance) {
  // Disabled cache: nothing on standard output.
  Started run = start(TORVEX_LINKS_PATH, {"-config", writeConfig(), "-check-maintenance"});
  // The fixture sets no `cache` section, so the first run meets a disabled cache.
  EXPECT_EQ(finish(run, "torvex-links check"), 1);
  EXPECT_EQ(ReadText(run.stderr_path), "torvex-links: cache is disabled\n");
  EXPECT_EQ(ReadText(run.stdout_path), "");

  sections_["cache"] = fmt::format(R"({{"enabled":true,"root":"{}","max_size":10}})", cacheRoot());
  ASSERT_EQ(::mkdir(cacheRoot().c_str(), 0700), 0);
  // Taken once for both rows. Their state is the same and only the age differs, 30 seconds against
  // 11 minutes, so the age alone decides the exit code.
  const base::Time now = base::Clock::SystemNow();
  struct Row {
    std::string name;
    base::Time finished;
    int exit_code;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"fresh", now.add(-seconds(30)), 0, ""},
      {"stale", now.add(-std::chrono::minutes(11)), 1,
       "torvex-links: storage maintenance failed, running or stale\n"},
  };
  for (const Row& row : rows) {
    publicshares::storage::MaintenanceStatus status;
    status.schema = publicshares::storage::kMaintenanceSchema;
    status.state = publicshares::storage::kStateChecked;
    status.started_at = row.finished.add(-seconds(1));
    status.finished_at = row.finished;
    status.last_success = row.finished;
    base::Result<std::string> text = base::json::EncodeIndented(status);
    ASSERT_TRUE(text);
    ASSERT_TRUE(WriteText(cacheRoot() + "/" + publicshares::storage::kMaintenanceStatusFile, *text));
    Started check = start(TORVEX_LINKS_PATH, {"-config", writeConfig(), "-check-maintenance"});
    EXPECT_EQ(finish(check, "torvex-links check"), row.exit_code) << row.name;
    EXPECT_EQ(ReadText(check.stderr_path), row.err) << row.name;
    // The file was written indented, but the program must print the status as one compact line.
    // Encoding the same value again gives the exact expected text, which is due even when the
    // check fails with 1.
    base::Result<std::string> line = base::json::EncodeCompact(status, base::json::Html::kEscape);
    ASSERT_TRUE(line);
    EXPECT_EQ(ReadText(check.stdout_path), *line + "\n") << row.name;
  }
}

// Three outcomes have three exit codes: 0 for help, 2 for an unknown option and 1 for a
// configuration that is refused. The usage text goes to standard error.
TEST_F(LinksServiceTest, CommandLine) {
  Started help = start(TORVEX_LINKS_PATH, {"-h"});
  EXPECT_EQ(finish(help, "torvex-links -h"), 0);
  const std::string usage = ReadText(help.stderr_path);
  EXPECT_NE(usage.find("-check-maintenance"), std::string::npos) << usage;
  EXPECT_NE(usage.find("public links configuration"), std::string::npos) << usage;
  Started bad = start(TORVEX_LINKS_PATH, {"-colour"});
  EXPECT_EQ(finish(bad, "torvex-links -colour"), 2);
  Started relative = start(TORVEX_LINKS_PATH, {"-config", "links.json"});
  EXPECT_EQ(finish(relative, "torvex-links relative"), 1);
  EXPECT_EQ(ReadText(relative.stderr_path),
            "torvex-links: config: public links config path must be absolute\n");
}

}  // namespace
}  // namespace torvex::tests
