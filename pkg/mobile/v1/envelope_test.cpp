/*
 * Checks the envelopes against stored fixtures and against tables of broken input. The fixture
 * tests encode a record, compare the bytes, then decode the fixture and compare again, so writing
 * and reading are held to the same form. The table tests feed header text to ParseRequest or built
 * values to Response::Validate and compare the whole error text, where an empty text means
 * success. The last tests go through NewSuccess, from encoding a typed result to the validation
 * that decides whether a response comes back.
 */
#include "pkg/mobile/v1/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/files_testing.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/payloads.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace torvex::mobile::v1 {
namespace {

constexpr char kRequestId[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr char kRealmId[] = "0e8b4c6a-2f41-4a7e-9d2b-5c1f0a3e7b90";

// Binary mode keeps line endings untranslated, which a byte comparison needs. A file that cannot
// be opened records a failure but does not stop the test; the caller then gets empty text.
std::string Fixture(std::string_view name) {
  const auto dir = std::filesystem::path(base::testing::SourceDir()) / "pkg/mobile/v1";
  const auto path = dir / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins the parts without escaping, so a case can smuggle in more than a value: the payload
// {},"extra":1 adds a member to the envelope itself. An empty payload leaves the member out
// altogether, which differs from passing "null".
std::string Header(std::string_view operation, std::string_view payload,
                   std::string_view request_id = kRequestId) {
  std::string out = R"({"schema":"torvex.mobile/v1","request_id":")";
  out.append(request_id);
  out += R"(","operation":")";
  out.append(operation);
  out += R"(")";
  if (!payload.empty()) {
    out += R"(,"payload":)";
    out.append(payload);
  }
  out += "}";
  return out;
}

std::string TextOf(const base::Error& err) { return err.text(); }

// Success gives an empty string, so a table needs one expected text for both outcomes. The error
// is read just when there is no value.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// A manifest with no entries that the tests extend; its fixed numbers appear in the fixtures, so
// changing one breaks the byte comparisons.
Manifest SampleManifest() {
  Manifest m;
  m.schema = kManifestSchema;
  m.repo_id = "repo-1";
  m.view_generation = 3;
  m.repo_revision = 41;
  return m;
}

TEST(Envelope, RequestFixtureByteForByte) {
  UploadObjectPayload payload;
  payload.repo_id = "repo-1";
  payload.parent_path = "mobile-uploads/2024";
  // The name holds all three characters that the wire form escapes, together with spaces that must
  // stay as they are.
  payload.filename = "notes <draft> & plan.txt";
  payload.size = 12;
  payload.sha256 = std::string(64, 'a');
  payload.automatic = true;
  // The payload is encoded with "<", ">" and "&" kept, which leaves their escaping to Encode. The
  // request id is in braces and upper case, a form that validation accepts and must not rewrite.
  Request request{std::string(kSchema), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                  std::string(kUploadObject),
                  base::json::Raw(*base::json::EncodeCompact(payload, base::json::Html::kKeep))};
  ASSERT_TRUE(request.Validate().ok());
  const std::string want = Fixture("request_upload_object.json");
  EXPECT_EQ(*Encode(request), want);

  base::Result<Request> parsed = ParseRequest(want);
  // The parsed request is dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->request_id, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");  // used unchanged
  UploadObjectPayload back;
  ASSERT_TRUE(decodeStrict(parsed->payload.text, back).ok());
  // Equality with the first record shows that the escaped filename reads back as its plain
  // characters.
  EXPECT_EQ(back, payload);
}

TEST(Envelope, ResponseFixturesByteForByte) {
  // Members are given by position. The directory has size 0 and no digest, while the file has
  // both, so one manifest covers the present and the absent form.
  ManifestEntry dir{"docs", "directory", 0, 40, std::nullopt};
  ManifestEntry file{"docs/a&b.txt", "file", 5, 41, "sha1:" + std::string(40, 'b')};
  Manifest full = SampleManifest();
  full.entries = {dir, file};
  full.shouts = {{41, "<b>read me</b>"}};
  // This manifest has no entries but is marked complete, the reverse of the one above, so the two
  // responses cover both a filled and an empty list.
  Manifest listing = SampleManifest();
  listing.complete = true;

  ListRepositoriesResult repos;
  repos.view_generation = 7;
  repos.realm_id = kRealmId;
  // The seconds stand for 2024-05-01 08:00:00 UTC; the second argument is not zero, so the fixture
  // also covers a fraction of a second.
  repos.generated_at = base::Time::FromUnix(1714550400, 120000000);
  // The list is given but empty, unlike the one in the later test that is never set.
  repos.repositories = std::vector<RepositorySummary>{};

  struct Case {
    std::string fixture;
    base::Result<Response> response;
  };
  // The first four rows come from NewSuccess and have been validated already. The error row is
  // built by hand, because NewSuccess makes ok responses, and gets its first check in the loop.
  const Case cases[] = {
      {"response_list_directory.json",
       NewSuccess(kRequestId, std::string(kListDirectory), listing)},
      {"response_refresh_manifest.json",
       NewSuccess(kRequestId, std::string(kRefreshManifest), RefreshManifestResult{false, full})},
      {"response_list_repositories.json",
       NewSuccess(kRequestId, std::string(kListRepositories), repos)},
      {"response_list_drawers.json",
       NewSuccess(kRequestId, std::string(kListDrawers), ListDrawersResult{})},
      {"response_error.json",
       Response{
           std::string(kSchema),
           kRequestId,
           std::string(kUploadTree),
           std::string(kStatusError),
           {},
           ErrorBody{"storage.full", "server storage is full; upload retained for retry", {}}}},
  };
  for (const Case& c : cases) {
    // The response is dereferenced next, so this must be a stopping assertion. It leaves the whole
    // test, and the fixtures after a failing one are not tried.
    ASSERT_TRUE(c.response) << c.fixture << ": " << c.response.error().text();
    ASSERT_TRUE(c.response->Validate().ok()) << c.fixture;
    const std::string want = Fixture(c.fixture);
    EXPECT_EQ(*Encode(*c.response), want) << c.fixture;
    Response back;
    ASSERT_TRUE(decodeStrict(want, back).ok()) << c.fixture;
    EXPECT_TRUE(back.Validate().ok()) << c.fixture << ": " << back.Validate().text();
    // Encoding the decoded response must give the same bytes again; a member lost or altered in
    // reading would show here.
    EXPECT_EQ(*Encode(back), want) << c.fixture;
  }
}

// Many rows leave out members that a later rule would demand, and rely on the first failure being
// the one returned. The row with a bad filename has neither size nor digest, yet expects the
// filename error, so reordering the checks in CheckPayload changes the results here.
TEST(ParseRequest, EnvelopeAndPayloadRules) {
  const std::string sha(64, 'c');
  // Begins with a comma and closes the object, so the payload in front of it must be left open
  // right after its parent_path.
  const std::string upload_tail = R"(,"filename":"a.txt","size":1,"sha256":")" + sha + R"("})";
  struct Case {
    std::string name;
    std::string header;
    std::string error;  // empty: accepted
  };
  // A UUID with hyphens has 36 characters and its braced form 38. The rows framed by slashes, NUL
  // or a line feed also have 38, so a parser that went by length and skipped the outer characters
  // would wrongly accept them. The doubled backslashes in the source leave a JSON escape in the
  // header, which the decoder turns into the real control character before the id is checked.
  const Case cases[] = {
      {"list repositories", Header(kListRepositories, "{}"), ""},
      {"null payload for list repositories", Header(kListRepositories, "null"), ""},
      {"null payload for list drawers", Header(kListDrawers, "null"), ""},
      {"null payload for read object", Header(kReadObject, "null"), "repo_id is invalid"},
      {"missing payload", Header(kListRepositories, ""),
       "LIST_REPOSITORIES payload: unexpected end of JSON input"},
      {"member in an empty payload", Header(kListRepositories, R"({"repo_id":"r"})"),
       R"(LIST_REPOSITORIES payload: json: unknown field "repo_id")"},
      {"unknown envelope member", Header(kListRepositories, R"({},"extra":1)"),
       R"(json: unknown field "extra")"},
      {"second value", Header(kListRepositories, "{}") + " {}", "unexpected trailing data"},
      {"trailing garbage", Header(kListRepositories, "{}") + "x", "unexpected trailing data"},
      {"trailing white space", Header(kListRepositories, "{}") + " \n\t", ""},
      {"empty header", "", "unexpected end of JSON input"},
      {"not an object", "[]", "json: cannot unmarshal array into value of type object"},
      {"null header", "null", R"(unsupported mobile schema "")"},
      {"wrong schema", R"({"schema":"torvex.mobile/v2"})",
       R"(unsupported mobile schema "torvex.mobile/v2")"},
      {"upper-case request id",
       Header(kListRepositories, "{}", "6F9619FF-8B86-D011-B42D-00C04FC964FF"), ""},
      {"bare hex request id", Header(kListRepositories, "{}", "6f9619ff8b86d011b42d00c04fc964ff"),
       ""},
      {"request id framed by slashes",
       Header(kListRepositories, "{}", "/6f9619ff-8b86-d011-b42d-00c04fc964ff/"),
       "request_id must be a UUID"},
      {"request id framed by NUL",
       Header(kListRepositories, "{}", "\\u00006f9619ff-8b86-d011-b42d-00c04fc964ff}"),
       "request_id must be a UUID"},
      {"request id framed by a line feed",
       Header(kListRepositories, "{}", "{6f9619ff-8b86-d011-b42d-00c04fc964ff\\n"),
       "request_id must be a UUID"},
      {"unknown operation", Header("DELETE_EVERYTHING", "{}"),
       R"(unsupported operation "DELETE_EVERYTHING")"},
      {"operation case matters", Header("list_repositories", "{}"),
       R"(unsupported operation "list_repositories")"},
      {"member names ignore case",
       R"({"SCHEMA":"torvex.mobile/v1","Request_Id":")" + std::string(kRequestId) +
           R"(","operation":"LIST_DRAWERS","payload":{}})",
       ""},
      {"last repeated member wins",
       R"({"schema":"x","schema":"torvex.mobile/v1","request_id":")" + std::string(kRequestId) +
           R"(","operation":"LIST_DRAWERS","payload":{}})",
       ""},
      {"refresh",
       Header(kRefreshManifest,
              R"({"repo_id":"r","known_view_generation":2,"known_repo_revision":0})"),
       ""},
      {"refresh negative", Header(kRefreshManifest, R"({"repo_id":"r","known_repo_revision":-1})"),
       "known_view_generation and known_repo_revision cannot be negative"},
      {"refresh fraction", Header(kRefreshManifest, R"({"repo_id":"r","known_repo_revision":1.5})"),
       "REFRESH_MANIFEST payload: json: cannot unmarshal number 1.5 into field known_repo_revision "
       "of type int64"},
      {"refresh bad repo", Header(kRefreshManifest, R"({"repo_id":"a/b"})"), "repo_id is invalid"},
      {"list root", Header(kListDirectory, R"({"repo_id":"r","path":""})"), ""},
      {"list bad path", Header(kListDirectory, R"({"repo_id":"r","path":"/etc"})"),
       "path must be relative"},
      {"list negative revision",
       Header(kListDirectory, R"({"repo_id":"r","path":"a","revision":-2})"),
       "revision cannot be negative"},
      {"read empty path", Header(kReadObject, R"({"repo_id":"r","path":""})"), "path is required"},
      {"read dot dot", Header(kReadObject, R"({"repo_id":"r","path":"a/../b"})"),
       "path must not contain . or .."},
      {"upload",
       Header(kUploadObject, R"({"repo_id":"r","parent_path":"mobile-uploads")" + upload_tail), ""},
      {"upload empty parent",
       Header(kUploadObject, R"({"repo_id":"r","parent_path":"")" + upload_tail), ""},
      {"upload bad parent",
       Header(kUploadObject, R"({"repo_id":"r","parent_path":"a//b")" + upload_tail),
       "parent_path has an empty segment"},
      {"upload bad filename",
       Header(kUploadObject, R"({"repo_id":"r","parent_path":"p","filename":".."})"),
       "filename must not be . or .."},
      {"upload negative size",
       Header(kUploadObject, R"({"repo_id":"r","parent_path":"p","filename":"f","size":-1})"),
       "upload size cannot be negative"},
      {"upload upper-case digest",
       Header(kUploadObject,
              R"({"repo_id":"r","parent_path":"p","filename":"f","size":1,"sha256":")" +
                  std::string(64, 'C') + R"("})"),
       "sha256 must be 64 lowercase hex characters"},
      {"upload negative observed revision",
       Header(kUploadObject,
              R"({"repo_id":"r","parent_path":"p","filename":"f","size":1,"sha256":")" + sha +
                  R"(","observed_revision":-1})"),
       "observed_revision cannot be negative"},
      {"tree",
       Header(
           kUploadTree,
           R"({"repo_id":"r","parent_path":"mobile-uploads/x","file_count":2,"size":9,"sha256":")" +
               sha + R"("})"),
       ""},
      {"tree leading slash",
       Header(kUploadTree, R"({"repo_id":"r","parent_path":"/mobile-uploads"})"),
       "parent_path must be relative"},
      {"tree trailing slash",
       Header(kUploadTree, R"({"repo_id":"r","parent_path":"mobile-uploads/"})"),
       "parent_path has an empty segment"},
      {"tree look-alike parent",
       Header(kUploadTree, R"({"repo_id":"r","parent_path":"mobile-uploads-old"})"),
       "parent_path must be under mobile-uploads/"},
      {"tree no files",
       Header(kUploadTree, R"({"repo_id":"r","parent_path":"mobile-uploads","file_count":0})"),
       "file_count must be at least 1"},
      {"tree negative size",
       Header(kUploadTree,
              R"({"repo_id":"r","parent_path":"mobile-uploads","file_count":1,"size":-5})"),
       "upload size cannot be negative"},
      {"tree digest",
       Header(kUploadTree, R"({"repo_id":"r","parent_path":"mobile-uploads","file_count":1})"),
       "sha256 must be 64 lowercase hex characters"},
      {"status",
       Header(kGetOperationStatus, R"({"target_request_id":")" + std::string(kRequestId) + R"("})"),
       ""},
      {"status bad target", Header(kGetOperationStatus, R"({"target_request_id":"x"})"),
       "target_request_id must be a UUID"},
      {"join", Header(kRequestDesktopJoin, R"({"email":"ola@example.pl"})"), ""},
      {"join bad", Header(kRequestDesktopJoin, R"({"email":"ola@"})"),
       "email must be a plain mailbox address"},
      {"payload not an object", Header(kReadObject, "[1]"),
       "READ_OBJECT payload: json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    base::Result<Request> got = ParseRequest(c.header);
    // The whole text is compared, so the prefix matters too: payload decode errors name the
    // operation, while envelope errors and rule failures do not.
    EXPECT_EQ(ErrorOf(got), c.error) << c.name;
  }
}

// Skips the validation that NewSuccessRaw performs, so a case can hold a result that breaks the
// rules.
Response OkResponse(std::string_view operation, std::string result) {
  return Response{std::string(kSchema),
                  kRequestId,
                  std::string(operation),
                  std::string(kStatusOk),
                  base::json::Raw(std::move(result)),
                  std::nullopt};
}

// The operation is fixed to a read, which does not affect the outcome: for an error status the
// result is tested for presence and is not decoded. An omitted result stays empty.
Response ErrorResponse(std::string_view code, std::string_view message, std::string result = {}) {
  return Response{std::string(kSchema),
                  kRequestId,
                  std::string(kReadObject),
                  std::string(kStatusError),
                  base::json::Raw(std::move(result)),
                  ErrorBody{std::string(code), std::string(message), {}}};
}

TEST(ResponseValidate, EnvelopeAndStatusRules) {
  // A result that passes the read rules, so each variant below fails for the one thing it changes.
  const std::string read_ok = R"({"path":"a","size":1})";
  Response with_error = OkResponse(kReadObject, read_ok);
  with_error.error = ErrorBody{"x", "y", {}};
  Response no_body = ErrorResponse("x", "y");
  // Keeps the error status but removes the body, the case in which reading the code without a
  // presence test would be invalid.
  no_body.error.reset();
  Response bad_schema = OkResponse(kReadObject, read_ok);
  bad_schema.schema = "torvex.control/v1";
  Response bad_id = OkResponse(kReadObject, read_ok);
  // This value goes straight into the struct and not through JSON, so the doubled backslash is one
  // real character. With the closing brace the id has 38 characters, the length of a properly
  // braced UUID.
  bad_id.request_id = "\\6f9619ff-8b86-d011-b42d-00c04fc964ff}";
  Response bad_op = OkResponse("READ", read_ok);
  Response bad_status = OkResponse(kReadObject, read_ok);
  // Status is compared exactly, so upper case is neither ok nor error and ends in the unsupported
  // branch.
  bad_status.status = "OK";
  struct Case {
    std::string name;
    Response response;
    std::string error;
  };
  // The two outcomes treat an absent result differently: an ok response without one fails the
  // strict decode, while an error response may leave it out or give null. A blank code, here a
  // space and a tab, counts as missing.
  const Case cases[] = {
      {"ok", OkResponse(kReadObject, read_ok), ""},
      {"ok with error body", with_error, "ok response cannot carry an error"},
      {"ok without result", OkResponse(kReadObject, ""),
       "READ_OBJECT result: unexpected end of JSON input"},
      {"ok result with unknown member", OkResponse(kReadObject, R"({"path":"a","mode":1})"),
       R"(READ_OBJECT result: json: unknown field "mode")"},
      {"ok result with trailing data", OkResponse(kReadObject, read_ok + "{}"),
       "READ_OBJECT result: unexpected trailing data"},
      {"error", ErrorResponse("storage.full", "server storage is full"), ""},
      {"error with null result", ErrorResponse("worker.failed", "operation failed", "null"), ""},
      {"error with result", ErrorResponse("worker.failed", "operation failed", "{}"),
       "error response cannot carry a success result"},
      {"error without body", no_body, "error response requires error code and message"},
      {"error blank code", ErrorResponse(" \t", "operation failed"),
       "error response requires error code and message"},
      {"error blank message", ErrorResponse("worker.failed", ""),
       "error response requires error code and message"},
      {"schema", bad_schema, R"(unsupported mobile schema "torvex.control/v1")"},
      {"request id", bad_id, "request_id must be a UUID"},
      {"operation", bad_op, R"(unsupported operation "READ")"},
      {"status", bad_status, R"(unsupported status "OK")"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.response.Validate()), c.error) << c.name;
}

TEST(NewSuccess, ChecksTheResultItCarries) {
  // The fourth value is empty and does not appear in the JSON expected below, which shows that the
  // member is left out when it has no text.
  base::Result<Response> ok = NewSuccess(
      kRequestId, std::string(kUploadObject),
      UploadObjectResult{std::string(kOutcomeCommitted), 12, "mobile-uploads/a.txt", ""});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->result.text,
            R"({"outcome":"COMMITTED","revision":12,"final_path":"mobile-uploads/a.txt"})");
  // Reading the result back through the response shows that a validated ok response carries no
  // error body beside it.
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(ok->status, kStatusOk);

  // Revision 0 encodes without trouble, so this refusal comes from the result rules that run after
  // encoding.
  EXPECT_EQ(ErrorOf(NewSuccess(kRequestId, std::string(kUploadObject),
                               UploadObjectResult{std::string(kOutcomeCommitted), 0, "a", ""})),
            "committed upload requires revision and final_path");
  // A result of another operation's shape is refused by the strict decode.
  EXPECT_EQ(ErrorOf(NewSuccess(kRequestId, std::string(kReadObject), UploadTreeResult{1, 2, 3})),
            R"(READ_OBJECT result: json: unknown field "file_count")");
  // The result is valid here, so the failure belongs to the envelope check, which runs before the
  // result is looked at.
  EXPECT_EQ(ErrorOf(NewSuccess("not-a-uuid", std::string(kListDrawers), ListDrawersResult{})),
            "request_id must be a UUID");
  // A time no RFC 3339 text can hold does not encode.
  ListRepositoriesResult far;
  far.view_generation = 1;
  far.realm_id = kRealmId;
  // The first second of the year 10000: 253402300799 is 9999-12-31 23:59:59 UTC, the last one that
  // a four-digit year can express. The other members are valid, so the time alone makes the
  // encoding fail, before Validate is reached.
  far.generated_at = base::Time::FromUnix(253402300800);
  far.repositories = std::vector<RepositorySummary>{};
  // Just the start of the text is compared, enough to prove that the failure came from encoding a
  // time and got the marshal prefix.
  EXPECT_TRUE(ErrorOf(NewSuccess(kRequestId, std::string(kListRepositories), far))
                  .starts_with("marshal mobile result: json: time"));
}

TEST(NewSuccess, ListsGoOutEmptyAndEntriesNull) {
  ListRepositoriesResult repos;  // repositories never given
  repos.view_generation = 1;
  repos.realm_id = kRealmId;
  base::Result<Response> r = NewSuccess(kRequestId, std::string(kListRepositories), repos);
  ASSERT_TRUE(r) << r.error().text();
  // The list that was never set is written as [] and not null, while the unset generated_at is
  // missing from the text. Both forms pass the validation inside NewSuccess.
  EXPECT_EQ(r->result.text, R"({"view_generation":1,"realm_id":")" + std::string(kRealmId) +
                                R"(","repositories":[]})");
  base::Result<Response> drawers =
      NewSuccess(kRequestId, std::string(kListDrawers), ListDrawersResult{});
  ASSERT_TRUE(drawers);
  // The empty list and the empty map are written as [] and {}, and the empty version stays in the
  // text; none of them is dropped or turned into null.
  EXPECT_EQ(drawers->result.text, R"({"version":"","drawers":[],"assignments":{}})");
  base::Result<Response> join =
      NewSuccess(kRequestId, std::string(kRequestDesktopJoin), RequestDesktopJoinResult{});
  ASSERT_TRUE(join);
  // A result with nothing set still encodes to an object. That matters because empty text would
  // fail the strict decode of an ok response.
  EXPECT_EQ(join->result.text, "{}");
}

}  // namespace
}  // namespace torvex::mobile::v1
