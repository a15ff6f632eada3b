// Downloads through the built torvex-public-authority (run as root in a
// private mount namespace with a stand-in mail child): a 1 GiB committed
// file fetched over the backchannel socket into nothing, against
// `svnlook cat` of it into /dev/null and `cat` of a plain file of that
// size ("fetch_x_svnlook", "fetch_x_cat"); and /v1/check at a revision
// already listed (warm) against the entry and first check after a new
// commit ("new_x_warm", medians).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The realm and repository ids must agree everywhere: they name the authority records, the
// repository's directory and the share's owner and source. The share's operation id returns as
// channel_id in each object request.
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
constexpr const char* kShareOp = "0b0b0b0b-0000-4000-8000-000000000001";
// Held in 64 bits because the configuration doubles it, and 2147483648 no longer fits a 32-bit
// int.
constexpr std::int64_t kSize = 1ll << 30;
// Returns the tool's exit code, or -1 when the run itself gave no result. Output is dropped unless
// the caller passes a target; up to 64 KiB of stderr is captured for the message printed on
// failure.
int Run(const std::string& path, const std::vector<std::string>& args,
        torvex::base::Output out = torvex::base::Output::Discard()) {
  torvex::base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  cmd.stdout_to = std::move(out);
  cmd.stderr_to = torvex::base::Output::Capture(1 << 16);
  torvex::base::Result<torvex::base::CommandResult> r = cmd.run(torvex::base::Background());
  if (!r) return -1;
  if (r->state.exit_code != 0)
    std::fprintf(stderr, "%s: %s\n", path.c_str(), r->stderr_data.c_str());
  return r->state.exit_code;
}

void Write(const std::string& path, const std::string& text,
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// One exchange; the body is counted and dropped. Returns the body size, or
// -1; `body` keeps it when asked.
std::int64_t Exchange(const std::string& socket, const std::string& path, const std::string& json,
                      std::string* body = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the field, so the path stays
  // terminated. A longer path would be cut, which is why the socket's directory has to stay short.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Asking for "Connection: close" lets the end of the stream mark the end of the body, so the
  // loop below needs no length from the response.
  const std::string req = "POST " + path +
                          " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nConnection: "
                          "close\r\nContent-Length: " +
                          std::to_string(json.size()) + "\r\n\r\n" + json;
  (void)torvex::base::WriteAll(fd, req);
  std::vector<char> buf(1 << 20);
  std::string head;
  std::int64_t total = 0;
  bool in_body = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (in_body) {
      total += n;
      if (body) body->append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    // The blank line that ends the headers may be split between two reads, so the search covers
    // all the header bytes gathered so far.
    head.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    // The read that completes the headers may already carry body bytes. With 150 bytes gathered
    // and the blank line at 100, 46 of them belong to the body.
    total = static_cast<std::int64_t>(head.size() - end - 4);
    if (body) body->assign(head, end + 4);
    // The status code starts at offset 9, right after "HTTP/1.1 ".
    if (head.compare(9, 3, "200") != 0) total = -1;
  }
  ::close(fd);
  // A connection that ends before the headers are complete counts as a failure, not as an empty
  // body.
  return in_body ? total : -1;
}

// A text search, not a JSON parser: it takes the first member of that name, wants no space around
// the colon, and ends the value at the next quote, so escaped quotes are not understood.
// {"zizuz_proof":"abc"} gives abc; an absent member gives an empty string.
std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  return json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper of
// the two middle values: 10 samples give the sixth smallest. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// All operations go into a single commit, with the paths in them taken relative to the repository
// root given by -U.
bool Svnmucc(const std::string& repo, const std::vector<std::string>& ops) {
  std::vector<std::string> args = {"-m", "bench", "-U", "file://" + repo};
  args.insert(args.end(), ops.begin(), ops.end());
  return Run("/usr/bin/svnmucc", args) == 0;
}

// The service with a share of the repository root, as root.
struct Service {
  std::string dir;
  std::string repo;
  std::string socket;
  // Empty until Start has launched the service; BM_Fetch1GiB treats an empty value as a failed
  // set-up.
  std::optional<torvex::base::Process> process;

  // The service is stopped and waited for before its directory goes, since its socket, log and
  // state lie in there. Both guards matter when Start gave up early.
  ~Service() {
    if (process) {
      (void)process->signal(SIGTERM);
      (void)process->wait();
    }
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Everything the service reads must exist before it is launched: configuration, records,
  // repository, the committed file and the share. Any failure prints its reason and returns false,
  // and the destructor clears up what was made.
  bool Start() {
    torvex::base::Result<std::string> made = torvex::base::MakeTempDir("authority-fetch-bench-");
    if (!made) return false;
    dir = *made;
    repo = dir + "/repos/" + kRepo;
    socket = dir + "/sock/b.sock";
    for (const char* d : {"/sock", "/repos", "/act", "/ns"}) {
      fs::create_directories(dir + d);
      fs::permissions(dir + d, fs::perms::owner_all);
    }
    torvex::e2e::WriteOnboardingRoot(dir);
    // A mail child that merely stays alive; exec replaces the shell, so a signal sent to that
    // process reaches sleep itself.
    Write(dir + "/libexec/torvex-mail", "#!/bin/sh\nexec /bin/sleep 100000\n",
          fs::perms::owner_all);
    Write(dir + "/secrets/zizuz.key", torvex::base::Base64Encode(std::string(32, 'z')) + "\n");
    // Begins with a comma because the text is spliced in after other members of the configuration.
    // The size limit is twice the test file, so the 1 GiB fetch stays below it.
    const std::string shares =
        ",\n\"public_shares\": {\"enabled\": true, \"base_url\": \"https://share.example/\", "
        "\"state_root\": \"" +
        dir + "/results/public-shares\", \"zizuz_key_file\": \"" + dir +
        "/secrets/zizuz.key\", \"authority_staging_root\": \"" + dir +
        "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" + socket +
        "\", \"max_size\": " + std::to_string(2 * kSize) + "}";
    Write(dir + "/etc/server.json", torvex::e2e::WorkerE2E::ServerConfigText(
                                        dir, dir + "/wc", dir + "/repos", {}, shares,
                                        ",\n  \"svnlook_binary\": \"/usr/bin/svnlook\""));
    torvex::repoworker::testing::AuthorityRecords records(dir + "/wc");
    records.Realm(kRealm, "kasia");
    records.Repository(kRepo, kRealm);
    if (Run("/usr/bin/svnadmin", {"create", repo}) != 0) return Fail("svnadmin create");
    // The 1 GiB file, committed once, and the same bytes as a plain file.
    {
      std::ofstream out(dir + "/plain.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::int64_t i = 0; i < kSize >> 20; ++i) {
        // Stamps the start of each 4096-byte stretch. As j is a multiple of 256, the value is just
        // the low byte of i: block 3 is marked with 3 throughout, and neighbouring blocks differ.
        for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // The stream above was closed at the end of its block, so the commit takes the complete file.
    if (!Svnmucc(repo, {"put", dir + "/plain.bin", "big.bin"})) return Fail("commit");
    torvex::repoworker::ServicePublisher publisher;
    publisher.ServiceWC = dir + "/wc";
    torvex::publicshares::channel::Store store;
    // The same directory as state_root in the configuration, so the service finds the share made
    // here in process.
    store.Root = dir + "/results/public-shares";
    store.Authority = std::make_shared<const torvex::repoworker::PublisherAuthority>(publisher);
    store.TokenKey = std::string(32, 'p');
    torvex::publicshares::manifest::Share share;
    share.OwnerRealm = kRealm;
    share.RepoID = kRepo;
    // The share covers the repository root, so big.bin is listed and so is each small file that
    // the check benchmark commits later.
    share.SourceRoot = ".";
    share.Slug = "wakacje";
    if (auto made = store.Create(kShareOp, kRealm, share); !made) {
      return Fail("share: " + made.error().text());
    }

    torvex::base::Command cmd = torvex::e2e::InstalledNamespace(dir);
    // The arguments go behind those of the namespace command, which then runs the service binary
    // inside the namespace.
    cmd.args.insert(cmd.args.end(),
                    {TORVEX_PUBLIC_AUTHORITY_PATH, "-config", dir + "/etc/server.json"});
    cmd.own_process_group = true;
    torvex::base::Result<torvex::base::Fd> log =
        torvex::base::OpenFile(dir + "/authority.log", O_WRONLY | O_CREAT, 0600);
    if (log) cmd.stderr_to = torvex::base::Output::ToFd(log->get());
    torvex::base::Result<torvex::base::Process> p = cmd.start(torvex::base::Background());
    if (!p) return Fail("start: " + p.error().text());
    process.emplace(std::move(*p));
    const auto until = clock_type::now() + std::chrono::seconds(20);
    // Polls every 20 ms until the service answers, its socket file appears or 20 seconds have
    // passed.
    while (Exchange(socket, "/v1/none", "{}") == -1 && !fs::exists(socket) &&
           clock_type::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Binding creates the socket file before listening makes it connectable, so the file alone
    // does not prove readiness; the pause bridges that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fs::exists(socket)) return true;
    std::ifstream in(dir + "/authority.log");
    std::string line;
    std::getline(in, line);
    return Fail("no socket: " + line);
  }
  static bool Fail(const std::string& what) {
    std::fprintf(stderr, "authority_fetch_bench: %s\n", what.c_str());
    return false;
  }

  // The entry's revision and proof, and the id of `display`.
  bool Enter(std::int64_t& revision, std::string& proof, std::string& id,
             const std::string& display) {
    std::string body;
    if (Exchange(
            socket, "/v1/entry",
            R"({"protocol":"torvex.public-share-backchannel/v1","alias":"kasia","slug":"wakacje"})",
            &body) < 0) {
      return false;
    }
    proof = Member(body, "zizuz_proof");
    // Takes the last "revision" member of the answer; 11 is the length of the quoted name with its
    // colon, and stoll stops at the first character that is not a digit.
    const std::size_t r = body.rfind("\"revision\":");
    revision = std::stoll(body.substr(r + 11));
    const std::size_t at = body.find("\"display_name\":\"" + display + "\"");
    if (at == std::string::npos) return false;
    // Searches backwards from the display name to the nearest public_id, so it relies on the id
    // coming before the name within an object. 13 is the length of the text up to the value's
    // first character.
    const std::size_t pid = body.rfind("\"public_id\":\"", at);
    id = body.substr(pid + 13, body.find('"', pid + 13) - pid - 13);
    return true;
  }
  // The revision goes in as a bare number and the other values as strings, without escaping, so
  // they must hold no quotes or backslashes.
  static std::string Object(const std::string& id, std::int64_t revision,
                            const std::string& proof) {
    return std::string(
               R"({"protocol":"torvex.public-share-backchannel/v1","object":{"channel_id":")") +
           kShareOp + R"(","public_id":")" + id + R"(","revision":)" + std::to_string(revision) +
           R"(,"zizuz_proof":")" + proof + "\"}}";
  }
};

// Started once, on first use. A failed start is not tried again: the static remembers it and each
// later call prints the message. The service stops when the statics are destroyed at exit.
Service& Shared() {
  static Service service;
  static bool started = service.Start();
  if (!started) std::fprintf(stderr, "authority_fetch_bench: set-up failed\n");
  return service;
}

void BM_Fetch1GiB(benchmark::State& state) {
  Service& s = Shared();
  std::int64_t revision = 0;
  std::string proof, id;
  // One entry before the loop supplies the revision, proof and id for all the fetches, so its cost
  // is not in the timings.
  if (!s.process || !s.Enter(revision, proof, id, "big.bin")) {
    state.SkipWithError("set-up");
    return;
  }
  std::vector<double> fetch, svnlook, cat;
  for (auto _ : state) {
    auto t = clock_type::now();
    // Only a body of exactly 1 GiB counts, so a transfer cut short ends the benchmark instead of
    // looking fast.
    if (Exchange(s.socket, "/v1/fetch", Service::Object(id, revision, proof)) != kSize) {
      state.SkipWithError("fetch");
      return;
    }
    fetch.push_back(Since(t));
    torvex::base::Result<torvex::base::Fd> null = torvex::base::OpenFile("/dev/null", O_WRONLY);
    // The clock restarts here so that opening /dev/null is not charged to svnlook.
    t = clock_type::now();
    Run("/usr/bin/svnlook", {"cat", s.repo, "big.bin"}, torvex::base::Output::ToFd(null->get()));
    svnlook.push_back(Since(t));
    t = clock_type::now();
    Run("/bin/cat", {s.dir + "/plain.bin"}, torvex::base::Output::ToFd(null->get()));
    cat.push_back(Since(t));
  }
  state.counters["fetch_s"] = Median(fetch);
  state.counters["svnlook_cat_s"] = Median(svnlook);
  state.counters["cat_s"] = Median(cat);
  // Ratios of medians: with 3 s for the fetch and 2 s for svnlook, the counter reads 1.5.
  state.counters["fetch_x_svnlook"] = Median(fetch) / Median(svnlook);
  state.counters["fetch_x_cat"] = Median(fetch) / Median(cat);
}
BENCHMARK(BM_Fetch1GiB)->Iterations(3)->Unit(benchmark::kSecond);

void BM_CheckWarmAgainstNewRevision(benchmark::State& state) {
  Service& s = Shared();
  std::vector<double> warm, fresh;
  int n = 0;
  for (auto _ : state) {
    // A new revision: the entry lists it afresh, then the first check.
    Write(s.dir + "/small", std::to_string(++n));
    // The number in the file name makes each put add a new file, so each iteration gets a revision
    // the service has not listed yet.
    if (!Svnmucc(s.repo, {"put", s.dir + "/small", "small-" + std::to_string(n) + ".txt"})) {
      state.SkipWithError("commit");
      return;
    }
    std::int64_t revision = 0;
    std::string proof, id;
    auto t = clock_type::now();
    // The order counts: Enter fills in revision, proof and id, and the right side of the || builds
    // its request from them only after that. The clock started after the commit, so the commit is
    // left out.
    if (!s.Enter(revision, proof, id, "big.bin") ||
        Exchange(s.socket, "/v1/check", Service::Object(id, revision, proof)) < 0) {
      state.SkipWithError("entry");
      return;
    }
    fresh.push_back(Since(t));
    // Repeats the check at the revision just listed. Ten iterations give 200 warm samples against
    // 10 fresh ones.
    for (int i = 0; i < 20; ++i) {
      t = clock_type::now();
      if (Exchange(s.socket, "/v1/check", Service::Object(id, revision, proof)) < 0) {
        state.SkipWithError("check");
        return;
      }
      warm.push_back(Since(t));
    }
  }
  state.counters["check_warm_ms"] = Median(warm) * 1e3;
  state.counters["entry_and_first_check_ms"] = Median(fresh) * 1e3;
  state.counters["new_x_warm"] = Median(fresh) / Median(warm);
}
BENCHMARK(BM_CheckWarmAgainstNewRevision)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
