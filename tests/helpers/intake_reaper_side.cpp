// The upload reaper's side of the intake quarantine, for tests that run it
// as the worker's account against what the link web program's account
// wrote:
//   intake_reaper_side list <root>
//     one line per ready upload: "<upload_id> <size> <sha256> <original_name>"
//   intake_reaper_side take <root> <upload_id> release|remove
//     claims the upload, reads its payload (at PayloadPath, through the
//     opened file) and prints "<bytes read> <sha256 of them>", then releases
//     the claim or removes the upload
//   intake_reaper_side remove <root> <upload_id>
// Exit 0 on success; otherwise 1 with the error on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "public-shares/intake/store.hpp"

namespace {

using torvex::base::Error;
using torvex::publicshares::intake::Record;
using torvex::publicshares::intake::Store;

int fail(const std::string& text) {
  std::fprintf(stderr, "intake_reaper_side: %s\n", text.c_str());
  return 1;
}

// The payload's bytes and digest, read through the descriptor the store
// opened; the path it names must be the store's PayloadPath.
Error digestPayload(const Store& store, const std::string& id, std::string& out) {
  torvex::base::Result<torvex::base::Fd> fd = store.OpenPayload(id);
  if (!fd) return fd.error();
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd->get(), &opened) != 0 || ::lstat(store.PayloadPath(id).c_str(), &named) != 0 ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    return torvex::base::Errorf("payload of {} is not at its PayloadPath", id);
  }
  torvex::base::Sha256Hasher hasher;
  long long total = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return torvex::base::SystemError("read payload", errno);
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  out =
      std::to_string(total) + " " + torvex::base::HexEncode(torvex::base::AsBytes(hasher.finish()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return fail("usage: list|take|remove <root> [<upload_id> [release|remove]]");
  Store store;
  store.Root = args[1];
  const std::string& command = args[0];
  if (command == "list" && args.size() == 2) {
    torvex::base::Result<std::vector<Record>> ready = store.ListReady();
    if (!ready) return fail(ready.error().text());
    for (const Record& r : *ready) {
      std::printf("%s %lld %s %s\n", r.UploadID.c_str(), static_cast<long long>(r.Size),
                  r.SHA256.c_str(), r.OriginalName.c_str());
    }
    return 0;
  }
  if (command == "take" && args.size() == 4 && (args[3] == "release" || args[3] == "remove")) {
    const std::string& id = args[2];
    torvex::base::Result<torvex::publicshares::intake::ClaimLease> lease = store.Claim(id);
    if (!lease) return fail("claim: " + lease.error().text());
    std::string digest;
    if (Error err = digestPayload(store, id, digest)) return fail(err.text());
    lease->Close();
    if (Error err = args[3] == "release" ? store.Release(id) : store.Remove(id)) {
      return fail(args[3] + ": " + err.text());
    }
    std::printf("%s\n", digest.c_str());
    return 0;
  }
  if (command == "remove" && args.size() == 3) {
    if (Error err = store.Remove(args[2])) return fail(err.text());
    return 0;
  }
  return fail("unknown command or arguments");
}
