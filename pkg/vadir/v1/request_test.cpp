/*
 * Pins the validation rules and the exact wire text of requests and replies. Most request cases
 * start from the valid record made by base(), change a few fields and compare the resulting error
 * text, with an empty text standing for success. The table runs each case twice, directly and
 * through encoding and ParseRequest, so that leaving out empty members can't change a verdict. The
 * last tests cover JSON syntax and the member order of replies.
 */
#include "pkg/vadir/v1/request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.hpp"

namespace torvex::vadir::v1 {
namespace {

// These ids are in canonical lower-case form. kGen and kReq also stand in as transfer_id and
// confirmation_token, since only the form is checked.
constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kGen = "11111111-2222-4333-8444-555555555555";
constexpr const char* kReq = "99999999-2222-4333-8444-555555555555";
const std::string kSha(64, 'a');

// Gives a request that is valid as it stands for PUT_STATUS and PUT_COMMIT; the other operations
// need an edit. The size of 100 is what the window cases count against. The name doesn't clash
// with namespace base, because a name before :: is never looked up as a function.
Request base(std::string_view operation) {
  Request r;
  r.schema = std::string(kSchema);
  r.request_id = kReq;
  r.operation = std::string(operation);
  r.identity = {kRepo, "dir/file.bin", kGen, 100, kSha};
  return r;
}

// Dereferences the result unchecked, so it suits only records that are expected to encode.
std::string encode(const Request& r) { return *base::json::EncodeCompact(r); }

TEST(ValidateLogicalPath, Rules) {
  // Expected where the path differs from its cleaned form, has a slash at either end or contains a
  // backslash.
  const std::string nc = "logical_path must be a canonical repository-relative slash path";
  // Expected for dot segments that cleaning leaves in place, such as a leading "..".
  const std::string seg = "logical_path contains a non-canonical segment";
  struct Case {
    std::string path, error;
  };
  // Several rows sit on a boundary: 4096 bytes pass and 4097 fail, and the reserved name is
  // refused as first segment but allowed below another folder.
  const Case cases[] = {
      {"a/b", ""},
      {"x/.torvex-whales", ""},
      {std::string(4096, 'a'), ""},
      {"", "logical_path must be non-empty valid UTF-8 up to 4096 bytes"},
      {std::string(4097, 'a'), "logical_path must be non-empty valid UTF-8 up to 4096 bytes"},
      {"a\xff", "logical_path must be non-empty valid UTF-8 up to 4096 bytes"},
      {"/a", nc}, {"a/", nc}, {"a//b", nc}, {"a/./b", nc}, {"a/../b", nc}, {"a\\b", nc},
      {".", seg}, {"../a", seg}, {"..", seg},
      {"a\tb", "logical_path contains a control character"},
      {"a\x7f", "logical_path contains a control character"},
      {".torvex-whales/x", "logical_path targets the reserved Vadir namespace"},
      {".torvex-whales", "logical_path targets the reserved Vadir namespace"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateLogicalPath(c.path);
    // A successful Error has empty text, so one comparison covers both outcomes.
    EXPECT_EQ(err.text(), c.error) << c.path.substr(0, 30);
  }
}

TEST(ValidateRequest, Table) {
  using Edit = std::function<void(Request&)>;
  // The edit runs on a fresh base() request, so a row states only what differs from it.
  struct Case {
    std::string_view operation;
    Edit edit;
    std::string error;
  };
  // The number is kMaxWindowSize written out, so a change to that constant must be made here as
  // well.
  const std::string window = "payload_size must fit the generation and be in range 1..1073741824";
  // Against the size of 100, offset 99 with one byte is the last window that fits. Offset 100 is
  // in range but leaves no byte, so it gives the payload error, while 101 and -1 give the offset
  // error.
  const Case cases[] = {
      {op::kPutWindow, [](Request& r) { r.payload_size = 100; }, ""},
      {op::kPutWindow, [](Request& r) { r.offset = 99; r.payload_size = 1; }, ""},
      {op::kPutWindow, [](Request& r) { r.offset = 100; r.payload_size = 1; }, window},
      {op::kPutWindow, [](Request& r) { r.offset = 101; r.payload_size = 1; },
       "offset must be in range 0..expected_size"},
      {op::kPutWindow, [](Request& r) { r.offset = -1; r.payload_size = 1; },
       "offset must be in range 0..expected_size"},
      {op::kPutWindow, [](Request& r) { r.payload_size = 101; }, window},
      {op::kPutWindow, [](Request& r) { r.payload_size = 0; }, window},
      {op::kPutWindow,
       [](Request& r) { r.identity.expected_size = kMaxWindowSize; r.payload_size = kMaxWindowSize; },
       ""},
      {op::kPutWindow,
       [](Request& r) {
         // The file is made larger than the payload, so the window cap alone can refuse it; at
         // size kMaxWindowSize the remaining length would refuse it too.
         r.identity.expected_size = kMaxWindowSize + 10;
         r.payload_size = kMaxWindowSize + 1;
       },
       window},
      {op::kPutWindow, [](Request& r) { r.payload_size = 1; r.revision = -1; },
       "PUT window cannot carry GET fields"},
      {op::kPutWindow, [](Request& r) { r.payload_size = 1; r.transfer_id = kGen; },
       "PUT window cannot carry GET fields"},
      {op::kPutStatus, [](Request&) {}, ""},
      {op::kPutCommit, [](Request& r) { r.offset = 1; },
       "status and commit requests cannot carry offset or payload"},
      {op::kPutStatus, [](Request& r) { r.revision = 3; },
       "status and commit requests cannot carry offset or payload"},
      {op::kGetDiscover,
       [](Request& r) { r.identity = {kRepo, "a", "", 0, ""}; r.revision = 4; }, ""},
      {op::kGetDiscover, [](Request& r) { r.revision = 4; },
       "GET discovery requires only logical repository and path"},
      {op::kGetDiscover, [](Request& r) { r.identity = {kRepo, "a", "", 0, ""}; },
       "GET discovery requires only a positive snapshot revision"},
      {op::kGetQuote, [](Request& r) { r.revision = 2; }, ""},
      {op::kGetQuote, [](Request&) {}, "GET quote requires only a positive revision"},
      {op::kGetWindow,
       [](Request& r) {
         // All three GET fields and a payload are needed; the next two rows drop the token and
         // then the payload to show which error each gives.
         r.revision = 2; r.transfer_id = kGen; r.confirmation_token = kReq; r.payload_size = 1;
       },
       ""},
      {op::kGetWindow,
       [](Request& r) { r.revision = 2; r.transfer_id = kGen; r.payload_size = 1; },
       "GET window requires revision, transfer_id and confirmation_token"},
      {op::kGetWindow,
       [](Request& r) { r.revision = 2; r.transfer_id = kGen; r.confirmation_token = kReq; },
       window},
      {op::kGetRelease,
       [](Request& r) { r.revision = 2; r.transfer_id = kGen; r.confirmation_token = kReq; }, ""},
      {op::kGetRelease,
       [](Request& r) {
         // A release with valid GET fields still fails on a single payload byte, because it must
         // not describe a window.
         r.revision = 2; r.transfer_id = kGen; r.confirmation_token = kReq; r.payload_size = 1;
       },
       "GET release requires revision, transfer_id and confirmation_token only"},
      {"NOPE", [](Request&) {}, "unsupported Vadir operation \"NOPE\""},
      {"NOPE", [](Request& r) { r.identity.sha256 = "x"; },
       "sha256 must be 64 lowercase hexadecimal characters"},
      {op::kPutStatus, [](Request& r) { r.schema = "x"; }, "unsupported Vadir schema \"x\""},
      {op::kPutStatus, [](Request& r) { r.request_id = "99999999-2222-4333-8444-55555555555A"; },
       "request_id must be a canonical UUID"},
      {op::kPutStatus, [](Request& r) { r.identity.logical_repo_id = "AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee"; },
       "logical_repo_id must be a canonical UUID"},
      {op::kPutStatus, [](Request& r) { r.identity.generation_id = "{11111111-2222-4333-8444-555555555555}"; },
       "generation_id must be a canonical UUID"},
      {op::kPutStatus, [](Request& r) { r.identity.expected_size = 0; },
       "expected_size must be in range 1..107374182400"},
      {op::kPutStatus, [](Request& r) { r.identity.expected_size = -5; },
       "expected_size must be in range 1..107374182400"},
      {op::kPutStatus, [](Request& r) { r.identity.expected_size = kMaxFileSize; }, ""},
      {op::kPutStatus, [](Request& r) { r.identity.expected_size = kMaxFileSize + 1; },
       "expected_size must be in range 1..107374182400"},
      {op::kPutStatus, [](Request& r) { r.identity.sha256 = std::string(64, 'A'); },
       "sha256 must be 64 lowercase hexadecimal characters"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Built anew for each row so that no edit carries over into the next.
    Request r = base(c.operation);
    c.edit(r);
    EXPECT_EQ(ValidateRequest(r).text(), c.error) << "case " << i;
    // The same through the wire form.
    base::Result<Request> parsed = ParseRequest(encode(r));
    // Zero and empty members are omitted and decoded back to their defaults, while a bad value
    // such as revision -1 is written, so both routes must give the same error.
    EXPECT_EQ(parsed ? std::string() : parsed.error().text(), c.error) << "case " << i;
    if (parsed) {
      // Shows that no field is lost or altered on the way through JSON.
      EXPECT_EQ(*parsed, r);
    }
    ++i;
  }
}

TEST(ParseRequest, Syntax) {
  Request r = base(op::kPutStatus);
  const std::string text = encode(r);
  EXPECT_TRUE(ParseRequest(text + "  \n\n "));
  // The tails are a second object, a stray word after a blank and a digit directly after the
  // brace; they must all give the same error.
  for (const std::string& tail : {std::string("{}"), std::string(" x"), std::string("1")}) {
    base::Result<Request> got = ParseRequest(text + tail);
    ASSERT_FALSE(got) << tail;
    EXPECT_EQ(got.error().text(), "trailing JSON value");
  }
  std::string extra = text;
  // size() - 1 is the index of the closing brace, so the new member lands inside the object. An
  // unknown name has to fail the decode, not be ignored.
  extra.insert(extra.size() - 1, ",\"surprise\":1");
  EXPECT_FALSE(ParseRequest(extra));
  std::string fraction = text;
  // base() leaves offset at 0, which is not encoded, so this adds the only offset member and the
  // fraction is what fails.
  fraction.insert(fraction.size() - 1, ",\"offset\":1.5");
  EXPECT_FALSE(ParseRequest(fraction));
  // An array is valid JSON but not a request object; the next input is an object cut short.
  EXPECT_FALSE(ParseRequest("[1]"));
  EXPECT_FALSE(ParseRequest("{"));
}

TEST(EncodeResponse, CompactInTableOrder) {
  // The details are given as z then a but expected as a then z, since std::map sorts its keys. The
  // unset result must leave no member behind.
  Response resp{std::string(kSchema), kReq, "PUT_STATUS", "error", std::nullopt,
                ErrorBody{"VADIR-2001", "vadir.path_busy", "m", {{"z", "1"}, {"a", "2"}}}};
  EXPECT_EQ(*EncodeResponse(resp),
            "{\"schema\":\"torvex.vadir/v1\",\"request_id\":\"" + std::string(kReq) +
                "\",\"operation\":\"PUT_STATUS\",\"status\":\"error\",\"error\":{\"code\":"
                "\"VADIR-2001\",\"key\":\"vadir.path_busy\",\"message\":\"m\",\"details\":{\"a\":"
                "\"2\",\"z\":\"1\"}}}");
  // Only state is set, so the expected text shows which members survive when empty: generation_id
  // and offset stay, while transfer_id, revision and the rest vanish.
  Result result;
  result.state = "receiving";
  Response ok{std::string(kSchema), kReq, "PUT_STATUS", "ok", result, {}};
  EXPECT_EQ(*EncodeResponse(ok),
            "{\"schema\":\"torvex.vadir/v1\",\"request_id\":\"" + std::string(kReq) +
                "\",\"operation\":\"PUT_STATUS\",\"status\":\"ok\",\"result\":{\"generation_id\":"
                "\"\",\"offset\":0,\"state\":\"receiving\"}}");
}

}  // namespace
}  // namespace torvex::vadir::v1
