// A client's large file through a real server's large-file door, for the
// demo:
//   torvex_demo_vadir_client <ssh config> <repo_id> <size in MiB> <dir>
// writes <dir>/large.bin, sends it window by window over
// `ssh -F <ssh config> _torvex-client@127.0.0.1 "torvex vadir-v1"`, commits
// it, fetches it back into <dir>/large.copy and exits 0 when the copy is
// byte-identical. Each reply's last frame is printed.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/command.hpp"
#include "base/uuid.hpp"
#include "tests/vadir_client.hpp"

namespace {

namespace e2e = torvex::e2e;
namespace base = torvex::base;

// Writes a file of the wanted size, uploads it in windows, publishes it with one commit and then
// fetches it back in windows of the same size for comparison. Every request carries the same
// identity string, and the revision in the commit's reply is what the later GET requests ask for,
// so the upload has to be committed before any fetch. The first step that fails ends the run with
// exit 1.
constexpr std::int64_t kWindow = 2 << 20;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reply's last frame, printed; false unless the worker exited 0 with
// status "ok" and, when given, the wanted state.
bool Report(const std::string& what, const e2e::VadirRun& run, const std::string& state = "") {
  // Tested before the last frame is taken, because back() on an empty vector is undefined.
  if (run.exit != 0 || run.frames.empty()) {
    std::cerr << what << ": exit " << run.exit << ": " << run.stderr_text << "\n";
    return false;
  }
  const e2e::VadirFrame& last = run.frames.back();
  std::cout << what << ": " << last.status << " " << last.result("state") << "\n";
  // Without a wanted state the status alone decides, as for the windows; the commit must also
  // report "published".
  if (last.status != "ok" || (!state.empty() && last.result("state") != state)) {
    std::cerr << what << ": " << last.error("code") << " " << last.error("message") << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: torvex_demo_vadir_client <ssh config> <repo_id> <size in MiB> <dir>\n";
    return 64;
  }
  const std::string repo = argv[2];
  // The shift turns MiB into bytes, so 5 becomes 5242880.
  const std::int64_t size = std::stoll(argv[3]) << 20;
  const std::string dir = argv[4];
  // A size of zero would leave both window loops without a single request.
  if (size <= 0) return 64;

  const std::string file = dir + "/large.bin";
  const std::string copy = dir + "/large.copy";
  const std::string sha = e2e::writeOffsetFile(file, size);
  // Drawn once per run and built into the identity, so all windows and the commit name the same
  // generation.
  base::Result<base::Uuid> generation = base::NewRandomUuid();
  if (!generation) return 70;
  const std::string identity =
      e2e::IdentityJSON(repo, "media/large.bin", generation->to_string(), size, sha);

  e2e::VadirClient client("/bin/false", "", "");
  base::Command ssh;
  ssh.path = "/usr/bin/ssh";
  ssh.args = {"-F", argv[1], "_torvex-client@127.0.0.1", "torvex vadir-v1"};
  ssh.env = {"PATH=/usr/bin:/bin"};
  client.launcher = ssh;

  for (std::int64_t at = 0; at < size; at += kWindow) {
    // The last window is cut to what remains: 5 MiB goes out at offsets 0, 2097152 and 4194304,
    // the last with 1048576 bytes. The header and the payload must both use this length.
    const std::int64_t n = std::min(kWindow, size - at);
    e2e::VadirSend put;
    put.header = e2e::VadirRequest(
        "PUT_WINDOW", identity,
        ",\"offset\":" + std::to_string(at) + ",\"payload_size\":" + std::to_string(n));
    put.payload = {file, at, n, ""};
    if (!Report("PUT_WINDOW " + std::to_string(at), client.Send(put))) return 1;
  }
  const auto simple = [&](const std::string& op, const std::string& extra = "") {
    e2e::VadirSend send;
    send.header = e2e::VadirRequest(op, identity, extra);
    return client.Send(send);
  };
  const e2e::VadirRun commit = simple("PUT_COMMIT");
  if (!Report("PUT_COMMIT", commit, "published")) return 1;
  std::string revision = commit.frames.back().result("revision");
  // The revision goes into the JSON as a bare number, so an empty string would leave the member
  // without a value.
  if (revision.empty()) revision = "1";
  base::Result<base::Uuid> transfer = base::NewRandomUuid();
  base::Result<base::Uuid> token = base::NewRandomUuid();
  if (!transfer || !token) return 70;
  // One transfer id and one confirmation token serve every GET_WINDOW of the fetch; the quote
  // request carries only the revision.
  const std::string tokens = ",\"revision\":" + revision + ",\"transfer_id\":\"" +
                             transfer->to_string() + "\",\"confirmation_token\":\"" +
                             token->to_string() + "\"";
  if (!Report("GET_QUOTE", simple("GET_QUOTE", ",\"revision\":" + revision))) return 1;
  for (std::int64_t at = 0; at < size; at += kWindow) {
    const std::int64_t n = std::min(kWindow, size - at);
    e2e::VadirSend get;
    get.header = e2e::VadirRequest(
        "GET_WINDOW", identity,
        tokens + ",\"offset\":" + std::to_string(at) + ",\"payload_size\":" + std::to_string(n));
    get.window_file = copy;
    const e2e::VadirRun w = client.Send(get);
    if (!Report("GET_WINDOW " + std::to_string(at), w)) return 1;
    // An "ok" status is not enough: the bytes received must equal the length asked for, including
    // the shorter last window.
    if (w.payload_received != n) {
      std::cerr << "GET_WINDOW " << at << ": " << w.payload_received << " bytes of " << n << "\n";
      return 1;
    }
  }
  // Both files are held in memory whole, so a 100 MiB run needs at least 200 MiB here.
  if (Slurp(copy) != Slurp(file)) {
    std::cerr << "the fetched copy differs from the file sent\n";
    return 1;
  }
  std::cout << "large file: " << size << " bytes sent and fetched back, sha256 " << sha << "\n";
  return 0;
}
