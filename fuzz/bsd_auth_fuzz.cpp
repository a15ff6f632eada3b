// The login helper's two readers of outside input: the back channel's
// response (through a real pipe) and the invocation (the input split at
// zero bytes into arguments). An accepted response must be exactly its two
// fields with their zero bytes; an accepted invocation ends with its user
// and class.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/servertool/sshauth.hpp"

namespace servertool = torvex::servertool;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);

  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  check(!torvex::base::WriteAll(fds[1], input), "pipe write");
  ::close(fds[1]);
  torvex::base::Result<servertool::bsdResponse> r = servertool::readBSDResponse(fds[0]);
  ::close(fds[0]);
  if (r) {
    check(r->challenge.size() <= servertool::kBSDResponseFieldLimit &&
              r->answer.size() <= servertool::kBSDResponseFieldLimit,
          "field over its limit");
    const std::string framed = r->challenge + '\0' + r->answer + '\0';
    check(framed == input, "response is not exactly its two fields");
    check(r->challenge.find('\0') == std::string::npos, "zero byte inside the challenge");
  } else {
    check(r.error().text() == "invalid BSD Auth response", "unexpected response error");
  }

  std::vector<std::string> args;
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t zero = input.find('\0', at);
    args.push_back(input.substr(at, zero == std::string::npos ? std::string::npos : zero - at));
    if (zero == std::string::npos) break;
    at = zero + 1;
  }
  torvex::base::Result<servertool::bsdAuthInvocation> inv =
      servertool::parseBSDAuthInvocation(args);
  if (inv) {
    check(args.size() >= 2 && inv->user == args[args.size() - 2] &&
              inv->login_class == args.back(),
          "user and class are not the last two arguments");
    check(!inv->service.empty(), "empty service");
  }
  return 0;
}
