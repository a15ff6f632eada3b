// Feeds arbitrary bytes to the reader of stored public share mail jobs. A
// job it accepts must pass its own rules, encode and read back unchanged,
// keep its digest through a claim, and render, once claimed, to a message
// whose every line ends with CR LF and whose header block has no line
// break of the job's making.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/mail_lines.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"

namespace {

namespace json = torvex::base::json;
namespace repoworker = torvex::repoworker;
using torvex::fuzz::check;

std::size_t HeaderLines(std::string_view message) {
  const std::size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::size_t lines = 1;
  for (std::size_t i = 0; i + 1 < end; ++i) lines += message.substr(i, 2) == "\r\n";
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<repoworker::PublicShareMailJob> job = repoworker::decodePublicShareMail(text);
  if (!job) return 0;
  check(!repoworker::validatePublicShareMail(*job), "accepted job breaks the job rules");

  torvex::base::Result<std::string> stored = json::EncodeIndented(*job);
  check(stored.has_value(), "accepted job does not encode");
  torvex::base::Result<repoworker::PublicShareMailJob> back =
      repoworker::decodePublicShareMail(*stored);
  check(back.has_value(), "encoded job is refused");
  check(*back == *job, "job changed through encoding");

  repoworker::PublicShareMailJob claimed = *job;
  claimed.state = std::string(repoworker::kPublicShareMailSending);
  claimed.attempt_id = "00000000-0000-4000-8000-000000000001";
  claimed.lease_until = torvex::base::Time::FromUnix(1'800'000'000);
  check(!repoworker::validatePublicShareMail(claimed), "a claimed job breaks the job rules");
  check(repoworker::publicShareMailDigest(claimed) == repoworker::publicShareMailDigest(*job),
        "a claim changed the mail's digest");

  torvex::base::Result<std::string> message = repoworker::RenderPublicShareMail(
      "torvex@example.org", "example.org", "https://share.example.org/?a=1", claimed);
  if (message) {
    check(torvex::fuzz::linesEndWithCRLF(*message), "rendered mail has a bare CR or LF");
    check(HeaderLines(*message) == 9, "the job changed the header block");
  }
  return 0;
}
