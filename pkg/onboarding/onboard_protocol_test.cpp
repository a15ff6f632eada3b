/*
 * Checks the request decoder and the response encoders against literal JSON. V1, V2 and Demo build
 * a valid request of each schema, and their arguments let a test add members or replace a value to
 * break one rule. Most cases use bytes already in memory; one test feeds a stream through a
 * ByteSource to check the read limit and a failing read. Responses are compared as text, down to
 * the line feed.
 */
#include "pkg/onboarding/onboard_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace torvex::onboarding {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kID = "1a2b3c4d-0000-4000-8000-00000000000a";
// 32 bytes of unpadded base64url.
constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kRealm = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
constexpr std::string_view kUID = "0f0e0d0c-0b0a-4909-8807-060504030201";

std::string V1(std::string_view extra = "", std::string_view id = kID) {
  return R"({"schema":"torvex.onboard-request/v1","email":"Ann@Example.ORG","onboarding_request_id":")" +
         std::string(id) + "\"" + std::string(extra) + "}";
}
// Carries a valid realm and no address, so adding an email through `extra` is enough to break the
// invitation rules.
std::string V2(std::string_view token, std::string_view extra = "") {
  return R"({"schema":"torvex.onboard-request/v2","invitation_token":")" + std::string(token) +
         R"(","proposed_realm_id":")" + std::string(kRealm) + R"(","onboarding_request_id":")" +
         std::string(kID) + "\"" + std::string(extra) + "}";
}
std::string Demo(std::string_view uid, std::string_view extra = "") {
  return R"({"schema":"torvex.onboard-request/demo-v1","email":"ann@example.org","installation_uid":")" +
         std::string(uid) + R"(","onboarding_request_id":")" + std::string(kID) + "\"" +
         std::string(extra) + "}";
}

TEST(OnboardProtocol, AcceptsEachKind) {
  // An installation_uid that is present but empty counts as absent, so a v1 request may carry it.
  // The line feed after the object is not a trailing value.
  base::Result<OnboardRequest> v1 = DecodeOnboardRequestBytes(V1(R"(,"installation_uid":"")") + "\n");
  ASSERT_TRUE(v1) << v1.error().text();
  EXPECT_EQ(v1->Email, "Ann@Example.ORG");  // kept as sent
  EXPECT_EQ(v1->OnboardingRequestID, kID);
  base::Result<OnboardRequest> v2 = DecodeOnboardRequestBytes(V2(kToken));
  ASSERT_TRUE(v2) << v2.error().text();
  EXPECT_EQ(v2->InvitationToken, kToken);
  base::Result<OnboardRequest> demo = DecodeOnboardRequestBytes(Demo(kUID));
  ASSERT_TRUE(demo) << demo.error().text();
  // Any UUID form the identifier rule keeps for the request id.
  for (const std::string& id : {std::string("{") + std::string(kID) + "}",
                               "urn:uuid:" + std::string(kID), std::string("1A2B3C4D00004000800000000000000A")}) {
    // Braces, the urn:uuid: prefix and 32 bare hex digits in upper case all pass.
    EXPECT_TRUE(DecodeOnboardRequestBytes(V1("", id))) << id;
  }
}

// Each rule in the order it is applied; the first failure is the answer.
TEST(OnboardProtocol, RefusalsInOrder) {
  // Blanks that fill the whole limit. In big + V1() the request starts at the first byte past it,
  // so the decoder sees nothing but blanks and reports an unexpected end.
  const std::string big(kOnboardRequestLimit, ' ');
  // Inputs that break two rules fix the order. The v3 request also has the ID "x" but fails on its
  // schema, and "a@@b" with the ID "x" fails on the legacy rules, so the ID is checked last. The
  // demo cases show that an installation UID is held to a stricter form than a request ID: upper
  // case and braces are refused there.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "decode onboard request: unexpected end of JSON input"},
      {V1(R"(,"realm":"x")"), "decode onboard request: "},
      {R"({"schema":1})", "decode onboard request: "},
      {V1() + V1(), "decode onboard request: trailing JSON value"},
      {V1() + " x", "decode onboard request: trailing JSON value"},
      {big + V1(), "decode onboard request: unexpected end of JSON input"},
      {R"({"schema":"torvex.onboard-request/v3","onboarding_request_id":"x"})",
       R"(unsupported onboard request schema "torvex.onboard-request/v3")"},
      {R"({"schema":"Torvex.onboard-request/v1","onboarding_request_id":"x"})",
       R"(unsupported onboard request schema "Torvex.onboard-request/v1")"},
      {Demo("0F0E0D0C-0B0A-4909-8807-060504030201"), "demo onboarding request is invalid"},
      {Demo(std::string("{") + std::string(kUID) + "}"), "demo onboarding request is invalid"},
      {Demo(kUID, R"(,"proposed_realm_id":"x")"), "demo onboarding request is invalid"},
      {V1(R"(,"installation_uid":"x")"), "installation_uid belongs only to a demo onboarding request"},
      {V2(kToken, R"(,"installation_uid":"x")"),
       "installation_uid belongs only to a demo onboarding request"},
      {V1(R"(,"invitation_token":"x")"), "legacy onboarding request is invalid"},
      {R"({"schema":"torvex.onboard-request/v1","email":"a@@b","onboarding_request_id":"x"})",
       "legacy onboarding request is invalid"},
      {V2(std::string(kToken) + "="), "invitation onboarding request is invalid"},
      {V2(kToken.substr(0, 42)), "invitation onboarding request is invalid"},  // 31 bytes
      {V2(std::string(kToken) + "AA"), "invitation onboarding request is invalid"},  // 33 bytes
      {V2(kToken, R"(,"email":"ann@example.org")"), "invitation onboarding request is invalid"},
      {V1("", "not-a-uuid"), "onboarding_request_id must be a UUID"},
      // Framing characters that would change which file the id names.
      {V1("", std::string("/") + std::string(kID) + "}"), "onboarding_request_id must be a UUID"},
      {V1("", std::string("{") + std::string(kID) + "/"), "onboarding_request_id must be a UUID"},
      {V1("", std::string("\\u0000") + std::string(kID) + "}"), "onboarding_request_id must be a UUID"},
  };
  for (const Case& c : cases) {
    base::Result<OnboardRequest> r = DecodeOnboardRequestBytes(c.input);
    ASSERT_FALSE(r) << c.input.substr(0, 200);
    // Matched as a prefix: for the unknown member and the numeric schema, the table leaves the
    // JSON decoder's own wording open.
    EXPECT_TRUE(r.error().text().starts_with(c.error))
        << c.input.substr(0, 200) << " -> " << r.error().text();
  }
}

TEST(OnboardProtocol, ReadsNoMoreThanTheLimit) {
  // The padding places the closing brace at byte 16384, the last one inside the limit. The 8 bytes
  // of "trailing" follow it and would be refused as a second value if they were read.
  std::string data = std::string(kOnboardRequestLimit - V1().size(), ' ') + V1() + "trailing";
  std::size_t offered = 0;
  std::size_t pos = 0;
  base::ByteSource source = [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
    offered += size;
    // At most 100 bytes per call, so the reader has to loop and add up short reads: 163 full ones
    // make 16300 bytes and 84 are left. Once the data is used up the source returns 0.
    const std::size_t n = std::min<std::size_t>(size, std::min<std::size_t>(100, data.size() - pos));
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  };
  base::Result<OnboardRequest> r = DecodeOnboardRequest(source);
  ASSERT_TRUE(r) << r.error().text();  // the trailing bytes were never read
  // The reader must shrink its last request to what is left of the limit. Asking for a full 100
  // bytes at 16300 would take the trailing bytes from the source as well.
  EXPECT_EQ(pos, kOnboardRequestLimit);

  // A source that fails on its first call, as at a deadline. The prefix must be "read", not
  // "decode", so the two kinds of failure can be told apart.
  base::ByteSource failing = [](char*, std::size_t) -> base::Result<std::size_t> {
    return base::Fail(base::Error::New("context deadline exceeded"));
  };
  base::Result<OnboardRequest> timed_out = DecodeOnboardRequest(failing);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "read onboard request: context deadline exceeded");
}

TEST(OnboardProtocol, Responses) {
  // The whole line is compared, which fixes the order of members and shows that an accepted answer
  // has no retry member. The "\n" is a separate literal because a raw string would keep the
  // backslash.
  EXPECT_EQ(EncodeOnboardResponse(kID, "ssh-ed25519 AAAA", 20000),
            std::string(R"({"schema":"torvex.onboard-response/v3","status":"accepted","onboarding_request_id":")") +
                std::string(kID) +
                R"(","worker_public_key":"ssh-ed25519 AAAA","assigned_reverse_port":20000})" "\n");
  // An empty wait leaves out retry_after_minutes, while the empty key and port 0 are still
  // written.
  EXPECT_EQ(EncodeDemoRefusal(kID, DemoRefusal{"demo_installation_used", {}}),
            std::string(R"({"schema":"torvex.onboard-response/v3","status":"demo_installation_used","onboarding_request_id":")") +
                std::string(kID) + R"(","worker_public_key":"","assigned_reverse_port":0})" "\n");
  // Rounding up means a client is not told to come back too early: one nanosecond already counts
  // as a minute, 60 seconds stay 1 and 61 become 2. A negative wait is treated as none.
  struct Case {
    base::Duration wait;
    std::string minutes;
  } cases[] = {{1ns, "1"}, {60s, "1"}, {61s, "2"}, {60min, "60"}, {-1s, ""}};
  for (const Case& c : cases) {
    const std::string line = EncodeDemoRefusal(kID, DemoRefusal{"demo_capacity", c.wait});
    const std::string member = R"("retry_after_minutes":)";
    if (c.minutes.empty()) {
      EXPECT_EQ(line.find(member), std::string::npos) << line;
    } else {
      // The closing brace in the search text keeps "1" from matching "10" and shows that the
      // member comes last.
      EXPECT_NE(line.find(member + c.minutes + "}\n"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace torvex::onboarding
