/*
 * Carries out one step of a login and reports the outcome as text lines on the back channel. The
 * arguments are parsed, the account is judged, and the service then selects either making a
 * challenge or checking an answer. The response step goes from framing the bytes through
 * recognising the challenge to opening the store, so malformed input is turned away before any
 * file is touched. The exit status tells whether the helper could do its work; whether the login
 * passed is told by the lines alone.
 */
#include "internal/servertool/sshauth.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/sysexits.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/onboarding/reconnect.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kReject = "reject\n";
constexpr std::string_view kAuthorize = "authorize\n";

base::Error InvalidResponse() { return base::Error::New("invalid BSD Auth response"); }

// The back channel is the caller's only signal; a failed write leaves it
// without an answer, which it treats as a refusal.
void Answer(int fd, std::string_view lines) { (void)base::WriteAll(fd, lines); }

int Reject(int fd, int status) {
  Answer(fd, kReject);
  return status;
}

// Where the received bytes stand: complete, waiting for more, or invalid.
enum class Framing { kComplete, kMore, kInvalid };

// Judges the whole input so far from its start, so it can be called again after each read. Limits
// exclude the zero byte: 1024 bytes without a zero may still be completed by one, 1025 cannot.
Framing Frame(std::string_view got) {
  const std::size_t first = got.find('\0');
  if (first == std::string_view::npos) {
    return got.size() > kBSDResponseFieldLimit ? Framing::kInvalid : Framing::kMore;
  }
  if (first > kBSDResponseFieldLimit) return Framing::kInvalid;
  const std::size_t second = got.find('\0', first + 1);
  if (second == std::string_view::npos) {
    return got.size() - first - 1 > kBSDResponseFieldLimit ? Framing::kInvalid : Framing::kMore;
  }
  // The second zero must be the last byte. For "ab", zero, "cd", zero the zeros stand at 2 and 5
  // and the size is 6, which is complete; a seventh byte makes it invalid.
  if (second - first - 1 > kBSDResponseFieldLimit || second + 1 != got.size()) {
    return Framing::kInvalid;
  }
  return Framing::kComplete;
}

int Challenge(int backchannel, const sshAuthSeams& seams) {
  // The sandbox is entered before any other work; if that fails, no challenge is made.
  if (obsandbox::Begin("stdio")) return Reject(backchannel, base::kExitTempFail);
  base::Result<std::string> challenge = onboarding::NewReconnectChallenge(seams.random);
  if (!challenge) return Reject(backchannel, base::kExitTempFail);
  std::string text = *std::move(challenge);
  // A raw line feed would end the value line early. It is cut off and sent as a backslash and the
  // letter n, and the real line feed after those ends the line.
  if (text.ends_with('\n')) text.pop_back();
  Answer(backchannel, "value challenge " + text + "\\n\nreject challenge\n");
  return base::kExitOK;
}

int Response(int backchannel, std::ostream& err, const sshAuthSeams& seams) {
  base::Result<bsdResponse> response = readBSDResponse(backchannel);
  if (!response) return Reject(backchannel, base::kExitOK);
  // Nothing was kept from the first run, so the returned challenge must prove its form here,
  // before the store is opened.
  if (!onboarding::ParseReconnectChallenge(response->challenge)) {
    return Reject(backchannel, base::kExitOK);
  }
  const bool reconnect = response->answer.size() >= onboarding::kReconnectResponsePrefix.size() &&
                         response->answer.starts_with(onboarding::kReconnectResponsePrefix);
  // The access is a copy adjusted to the answer: the one-time password part is requested when the
  // answer is not a reconnect response.
  toolAccess access = kSSHAuthResponseAccess;
  access.needOTP = !reconnect;
  base::Result<OpenedFiles> opened = openFiles(seams.config_path, access);
  // Being unable to check is kept apart from a wrong answer: it gets a message and a temporary
  // failure, though the caller reads a refusal in both cases.
  if (!opened || !opened->Store) {
    err << "torvex SSH authentication unavailable\n" << std::flush;
    return Reject(backchannel, base::kExitTempFail);
  }
  const onboarding::Files& store = *opened->Store;
  const bool passed =
      reconnect ? store.AuthenticateReconnect(response->challenge, response->answer).has_value()
                : store.AuthenticateOTP(response->answer).has_value();
  Answer(backchannel, passed ? kAuthorize : kReject);
  return base::kExitOK;
}

}  // namespace

base::Result<bsdAuthInvocation> parseBSDAuthInvocation(const std::vector<std::string>& args) {
  bsdAuthInvocation inv;
  std::size_t i = 0;
  // Options end at "--", at an empty word or at one without a leading dash. Each takes the
  // following word as its value, so the joined form "-sx" is unknown.
  while (i < args.size() && !args[i].empty() && args[i].front() == '-') {
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) return base::Fail(base::Error::New("incomplete BSD Auth option"));
    if (args[i] == "-s") {
      // A repeated -s overwrites the earlier one.
      inv.service = args[i + 1];
    } else if (args[i] == "-v") {
      // Variables are checked for their form and then dropped.
      if (args[i + 1].find('=') == std::string::npos) {
        return base::Fail(base::Error::New("invalid BSD Auth variable"));
      }
    } else {
      return base::Fail(base::Error::New("unknown BSD Auth option"));
    }
    i += 2;
  }
  // The subtraction cannot wrap, because i moves by two after a check that both words exist.
  if (args.size() - i != 2) {
    return base::Fail(base::Error::New("BSD Auth requires username and class"));
  }
  inv.user = args[i];
  inv.login_class = args[i + 1];
  if (inv.service.empty()) inv.service = "login";
  return inv;
}

base::Result<bsdResponse> readBSDResponse(int fd) {
  std::string got(kBSDResponseLimit, '\0');
  std::size_t n = 0;
  for (;;) {
    // The space left is at least one byte here, since a full buffer leaves the loop below; a read
    // of length zero would look like end of input.
    const ssize_t r = ::read(fd, got.data() + n, kBSDResponseLimit - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(InvalidResponse());
    }
    if (r == 0) return base::Fail(InvalidResponse());
    n += static_cast<std::size_t>(r);
    const Framing framing = Frame(std::string_view(got).substr(0, n));
    if (framing == Framing::kInvalid) return base::Fail(InvalidResponse());
    if (framing == Framing::kComplete) break;
    // Tested after completeness, so an input of exactly 2048 bytes that ends in the second zero
    // passes. With both zeros counted, the two fields share 2046 bytes.
    if (n == kBSDResponseLimit) return base::Fail(InvalidResponse());
  }
  const std::size_t first = got.find('\0');
  bsdResponse out;
  out.challenge = got.substr(0, first);
  // Leaves out both zeros: with n = 6 and first = 2 the answer is 2 bytes long.
  out.answer = got.substr(first + 1, n - first - 2);
  return out;
}

int RunSSHAuth(const std::vector<std::string>& args, int backchannel, std::ostream& err,
               const sshAuthSeams& seams) {
  base::Result<bsdAuthInvocation> inv = parseBSDAuthInvocation(args);
  if (!inv) return Reject(backchannel, base::kExitUsage);
  // Comes before the service is looked at, so a foreign account gets the same status for whatever
  // service it names.
  if (inv->user != kTunnelUser || inv->login_class != kTunnelClass) {
    return Reject(backchannel, base::kExitUnavailable);
  }
  if (inv->service == "challenge") return Challenge(backchannel, seams);
  if (inv->service == "response") return Response(backchannel, err, seams);
  // Also reached when no service was given, because the parser fills in "login".
  return Reject(backchannel, base::kExitUsage);
}

}  // namespace torvex::servertool
