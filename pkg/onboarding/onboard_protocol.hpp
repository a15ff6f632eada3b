// The onboarding account's wire format: the one request a client writes and
// the one line the admission program answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/error.hpp"
#include "pkg/onboarding/records.hpp"

namespace torvex::onboarding {

// Bytes of a request that are read at most; the rest is never read.
inline constexpr std::size_t kOnboardRequestLimit = 16384;

// Reads at most kOnboardRequestLimit bytes from `source` and applies the
// request rules in order; the first failure is returned. The source's own
// failure (a read deadline, say) comes back wrapped as "read onboard
// request: %w".
base::Result<OnboardRequest> DecodeOnboardRequest(const base::ByteSource& source);
// The same rules over bytes already read (at most the limit is looked at).
base::Result<OnboardRequest> DecodeOnboardRequestBytes(std::string_view data);

// The "accepted" line, with its line feed.
std::string EncodeOnboardResponse(std::string_view onboarding_request_id,
                                  std::string_view worker_public_key, std::uint16_t port);
// A refusal line: the code as status, no key, port 0 and the wait in whole
// minutes rounded up (omitted when there is none).
std::string EncodeDemoRefusal(std::string_view onboarding_request_id, const DemoRefusal& refusal);

// "onboarding_request_id must be a UUID" unless the id is one of the UUID
// forms whose framing characters cannot change which file it names: the id
// is used as a file name exactly as sent.
base::Error validateOnboardingRequestID(std::string_view id);

}  // namespace torvex::onboarding
