// Visit tokens. The first byte picks the reader: even, the rest is a token
// as a visitor sends it; odd, the rest is the claims' JSON, signed here with
// the test key so that the checks behind the MAC are reached. What verifies
// must meet every claim rule and sign and verify again to the same claims.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "public-shares/linktoken/token.hpp"
#include "public-shares/visits/subject.hpp"
#include "public-shares/visits/visit.hpp"

namespace channel = torvex::publicshares::channel;
namespace visits = torvex::publicshares::visits;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string key(32, 'k');
  static const channel::Projection share = [] {
    channel::Projection p;
    p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
    p.Recipients = {{std::string(64, 'a')}};
    return p;
  }();
  const torvex::base::Time now = torvex::base::Time::FromUnix(1'700'000'000);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string token = (data[0] & 1) != 0
                                ? torvex::publicshares::linktoken::SignToken(key, rest)
                                : std::string(rest);
  const auto claims = visits::verifyVisit(key, token, share, now);
  if (!claims) return 0;
  check(claims->V == 1 && claims->ChannelID == share.ChannelID && claims->Revision > 0 &&
            !claims->ZizuzProof.empty(),
        "claims outside the rules verified");
  check(claims->ExpiresAt > now.unix_seconds(), "an expired visit verified");
  check(visits::subjectStillAuthorized(claims->Subject, share), "an unauthorized subject");
  const auto again = visits::signVisit(key, *claims);
  check(again.has_value(), "verified claims do not sign");
  const auto reread = visits::verifyVisit(key, *again, share, now);
  check(reread && *reread == *claims, "signed claims verify differently");
  return 0;
}
