// A stand-in for the login helper, run by the PAM module under test. It
// takes its behaviour from files beside its own executable, since it gets
// no environment and "/" as its directory:
//   hang               wait forever without answering
//   reply-<service>    the bytes to answer (default: a challenge "abc\n"
//                      for "challenge", "authorize\n" for "response")
// and records, in out/<service>.rec, its identity, environment size,
// directory, umask and open descriptors, and in out/<service>.in what it
// read from descriptor 3.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Slurp(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = bool(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = Dir();
  const std::string service = argc > 2 ? argv[2] : "";
  std::ostringstream rec;
  rec << "argv=";
  for (int i = 0; i < argc; ++i) rec << (i ? " " : "") << argv[i];
  rec << "\nuid=" << ::getuid() << " euid=" << ::geteuid() << " gid=" << ::getgid()
      << " egid=" << ::getegid() << "\ngroups=";
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i) rec << (i ? "," : "") << groups[i];
  int env = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++env;
  char cwd[PATH_MAX] = "";
  (void)!::getcwd(cwd, sizeof cwd);
  const mode_t mask = ::umask(0);
  rec << "\nenv=" << env << "\ncwd=" << cwd << "\numask=" << std::oct << mask << std::dec
      << "\nfds=" << OpenDescriptors() << "\n";
  std::ofstream(dir + "/out/" + service + ".rec") << rec.str();

  if (Exists(dir + "/hang")) {
    for (;;) ::pause();
  }
  std::string input;
  if (service == "response") {
    char buf[4096];
    ssize_t got;
    while ((got = ::read(3, buf, sizeof buf)) > 0) input.append(buf, static_cast<std::size_t>(got));
    std::ofstream(dir + "/out/" + service + ".in", std::ios::binary) << input;
  }
  bool found = false;
  std::string reply = Slurp(dir + "/reply-" + service, &found);
  if (!found)
    reply = service == "challenge" ? "value challenge abc\\n\nreject challenge\n" : "authorize\n";
  (void)!::write(3, reply.data(), reply.size());
  return 0;
}
