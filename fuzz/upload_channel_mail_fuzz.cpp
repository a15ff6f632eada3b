// Feeds arbitrary bytes to the reader of stored upload channel mail jobs.
// A job it accepts must pass its own rules, encode and read back unchanged,
// keep its digest through a claim, and render, once claimed, to a message
// whose every line ends with CR LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/mail_lines.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"

namespace {

namespace json = torvex::base::json;
namespace repoworker = torvex::repoworker;
using torvex::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<repoworker::UploadChannelMailJob> job =
      repoworker::decodeUploadChannelMail(text);
  if (!job) return 0;
  check(!repoworker::validateUploadChannelMail(*job), "accepted job breaks the job rules");

  torvex::base::Result<std::string> stored = json::EncodeIndented(*job);
  check(stored.has_value(), "accepted job does not encode");
  torvex::base::Result<repoworker::UploadChannelMailJob> back =
      repoworker::decodeUploadChannelMail(*stored);
  check(back.has_value(), "encoded job is refused");
  check(*back == *job, "job changed through encoding");

  repoworker::UploadChannelMailJob claimed = *job;
  claimed.state = std::string(repoworker::kUploadMailSending);
  claimed.attempt_id = "00000000-0000-4000-8000-000000000001";
  claimed.lease_until = torvex::base::Time::FromUnix(1'800'000'000);
  check(!repoworker::validateUploadChannelMail(claimed), "a claimed job breaks the job rules");
  check(repoworker::uploadMailDigest(claimed) == repoworker::uploadMailDigest(*job),
        "a claim changed the mail's digest");

  torvex::base::Result<std::string> message = repoworker::RenderUploadChannelMail(
      "torvex@example.org", "example.org", "https://share.example.org/", claimed);
  if (message) check(torvex::fuzz::linesEndWithCRLF(*message), "rendered mail has a bare CR or LF");
  return 0;
}
