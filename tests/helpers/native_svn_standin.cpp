// A native Subversion helper for tests: it speaks only the receipts,
// progress lines and pull-pause mailbox of the native runner, doing the
// real work with /usr/bin/svn. Its misbehaviour is chosen by the test
// through the environment it inherits:
//   TORVEX_STANDIN_LOG       a file that gets one line per run: the verb
//   TORVEX_STANDIN_ENVLOG    a file that gets the environment and directory
//   TORVEX_STANDIN_FEATURES  comma-separated features for --version
//   TORVEX_STANDIN_STDERR    written to standard error as it is
//   TORVEX_STANDIN_RECEIPT   printed instead of the receipt (after the work)
//   TORVEX_STANDIN_PIDFILE   where "sleep" and "linger" write their child's pid
//   TORVEX_STANDIN_MODE      big (9 MiB of output), empty, exit1 (the receipt,
//                            then exit status 1), sleep (sleep 60 with a child
//                            holding the output), linger (answer at once, a
//                            child holding the output for 60 s), die (cat:
//                            half the file, then SIGKILL), ignore-pause
//                            (update: never look at the mailbox), slow-version
//                            (--version answers after 300 ms)
// Deliberately free of the project's libraries, so it can be copied anywhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void Append(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t unused = ::write(fd, text.data(), text.size());
  (void)unused;
  ::close(fd);
}

void WriteOut(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

int Answer(const std::string& receipt) {
  const std::string given = Env("TORVEX_STANDIN_RECEIPT");
  WriteOut(1, (given.empty() ? receipt : given) + "\n");
  return Env("TORVEX_STANDIN_MODE") == "exit1" ? 1 : 0;
}

std::string Ok(const std::string& members) {
  return "{\"schema\":\"torvex.native-svn/v1\",\"ok\":true" + members + "}";
}

// svn's "svn: E<code>: <message>" lines as a failure receipt.
std::string FailureReceipt(const std::string& svn_stderr) {
  std::string errors;
  std::istringstream lines(svn_stderr);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("svn: E", 0) != 0) continue;
    const std::size_t colon = line.find(':', 6);
    if (colon == std::string::npos) continue;
    const std::string code = line.substr(6, colon - 6);
    std::string message = line.substr(colon + 1);
    while (!message.empty() && message.front() == ' ') message.erase(0, 1);
    if (!errors.empty()) errors += ",";
    errors += "{\"code\":" + std::to_string(std::atol(code.c_str())) + ",\"message\":" + Quote(message) + "}";
  }
  return "{\"schema\":\"torvex.native-svn/v1\",\"ok\":false,\"errors\":[" + errors + "]}";
}

struct Run {
  int status = -1;
  std::string err;
  std::string out;
};

// /usr/bin/svn with `args`, standard output to `out_fd` (or captured when
// -1), standard error captured.
Run Svn(const std::vector<std::string>& args, int out_fd = -1) {
  Run run;
  int errp[2], outp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd >= 0 ? out_fd : outp[1], 1);
    ::dup2(errp[1], 2);
    std::vector<char*> argv;
    std::string svn = "svn";
    argv.push_back(svn.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve("/usr/bin/svn", argv.data(), environ);
    ::_exit(127);
  }
  ::close(errp[1]);
  ::close(outp[1]);
  char buf[65536];
  for (int fd : {outp[0], errp[0]}) {
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) {
      (fd == outp[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
  }
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::string Arg(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// A child that keeps standard output open for 60 s; its pid in the pid file.
void ForkHolder() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(60);
    ::_exit(0);
  }
  Append(Env("TORVEX_STANDIN_PIDFILE"), std::to_string(pid) + "\n");
}

int Version() {
  if (Env("TORVEX_STANDIN_MODE") == "slow-version") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::string features = Env("TORVEX_STANDIN_FEATURES");
  std::string list;
  std::istringstream parts(features);
  for (std::string f; std::getline(parts, f, ',');) {
    if (!list.empty()) list += ",";
    list += Quote(f);
  }
  return Answer(Ok(",\"features\":[" + list + "]"));
}

int Cat(const std::vector<std::string>& args) {
  const std::string url = Arg(args, "--url");
  const std::string out = Arg(args, "--out");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Answer("{\"schema\":\"torvex.native-svn/v1\",\"ok\":false,\"errors\":[]}");
  // A final "@" keeps names with "@" in them as they are.
  Run run = Svn({"cat", "--non-interactive", "--no-auth-cache", url + "@"}, fd);
  ::close(fd);
  if (Env("TORVEX_STANDIN_MODE") == "die") {
    struct stat st {};
    ::stat(out.c_str(), &st);
    ::truncate(out.c_str(), st.st_size / 2);
    ::raise(SIGKILL);
  }
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    WriteOut(2, run.err);
    WriteOut(1, FailureReceipt(run.err) + "\n");
    return 1;
  }
  struct stat st {};
  ::stat(out.c_str(), &st);
  return Answer(Ok(",\"bytes\":" + std::to_string(st.st_size)));
}

int Info(const std::vector<std::string>& args) {
  std::string target = Arg(args, "--inspect-wc");
  const std::string rel = Arg(args, "--");
  if (!rel.empty()) target += "/" + rel;
  std::string fields;
  const char* items[][2] = {{"url", "url"},
                            {"repos-root-url", "repos_root_url"},
                            {"repos-uuid", "repos_uuid"},
                            {"kind", "kind"},
                            {"revision", "revision"},
                            {"last-changed-revision", "last_changed_rev"}};
  for (const auto& item : items) {
    Run run = Svn({"info", "--non-interactive", "--show-item", item[0], "--no-newline", "--", target});
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      WriteOut(2, run.err);
      WriteOut(1, FailureReceipt(run.err) + "\n");
      return 1;
    }
    const bool number = std::strcmp(item[0], "revision") == 0 || std::strcmp(item[0], "last-changed-revision") == 0;
    fields += "," + Quote(item[1]) + ":" + (number ? run.out : Quote(run.out));
  }
  return Answer(Ok(",\"entries\":[{\"path\":" + Quote(target) + fields + "}]"));
}

int Update() {
  const std::string mailbox = Env("TORVEX_SVN_PULL_PAUSE");
  const std::string token = Env("TORVEX_SVN_PULL_TOKEN");
  auto read = [&] {
    std::ifstream in(mailbox, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  Append(Env("TORVEX_STANDIN_LOG"), "mailbox " + read() + "\n");
  if (Env("TORVEX_STANDIN_MODE") == "ignore-pause") {
    ::sleep(60);
    return Answer(Ok(""));
  }
  for (int i = 0; i < 3000 && !mailbox.empty(); ++i) {
    if (read() == "1" + token) {
      WriteOut(1, "{\"schema\":\"torvex.native-svn/v1\",\"ok\":false,\"errors\":"
                  "[{\"code\":200015,\"message\":\"pull paused at a safe point\"}]}\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Answer(Ok(""));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string verb = args.empty() ? "" : args[0];
  Append(Env("TORVEX_STANDIN_LOG"), verb + "\n");
  if (const std::string envlog = Env("TORVEX_STANDIN_ENVLOG"); !envlog.empty()) {
    std::string text;
    char cwd[4096];
    text += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
    Append(envlog, text);
  }
  WriteOut(2, Env("TORVEX_STANDIN_STDERR"));
  const std::string mode = Env("TORVEX_STANDIN_MODE");
  if (mode == "big") {
    WriteOut(1, std::string(9 << 20, 'x'));
    return 0;
  }
  if (mode == "empty") return 0;
  if (mode == "sleep") {
    ForkHolder();
    ::sleep(60);
    return 0;
  }
  if (mode == "linger") ForkHolder();
  if (verb == "--version") return Version();
  if (verb == "cat") return Cat(args);
  if (verb == "info") return Info(args);
  if (verb == "update") return Update();
  return Answer(Ok(""));
}
