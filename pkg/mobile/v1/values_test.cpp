/*
 * Runs each value rule over a table of inputs paired with the exact error text wanted, where an
 * empty text stands for acceptance. The shared helper compares texts, so rewording a message in
 * the rules breaks these tests. Rules that take a field name are wrapped in a lambda that fixes
 * it, while the others are passed as they are.
 */
#include "pkg/mobile/v1/values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvex::mobile::v1 {
namespace {

constexpr char kUuid[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

struct Case {
  std::string value;
  std::string error;  // empty: accepted
};

// A mismatch is recorded with EXPECT_EQ and the loop goes on, so one run shows every failing row.
// The value is streamed because the rows share one source line.
void Expect(const std::function<base::Error(std::string_view)>& rule,
            const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    base::Error err = rule(c.value);
    EXPECT_EQ(err.text(), c.error) << "value: " << c.value;
  }
}

// The last row shows that framing characters need not be braces: "x" and "y" pass, while the rows
// framed with a slash, backslash, NUL, tab or line break are refused.
TEST(ValueRules, Uuid) {
  const std::string body = kUuid;
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string bad = "request_id must be a UUID";
  Expect([](std::string_view v) { return validateUUID("request_id", v); },
         {{body, ""},
          {upper, ""},
          {"urn:uuid:" + body, ""},
          {"URN:UUID:" + upper, ""},
          {"{" + body + "}", ""},
          {"6f9619ff8b86d011b42d00c04fc964ff", ""},
          {"6F9619FF8B86D011B42D00C04FC964FF", ""},
          {"", bad},
          {body.substr(1), bad},
          {body + "0", bad},
          {"6f9619ff-8b86-d011-b42d-00c04fc964fg", bad},
          {"urn:uuix:" + body, bad},
          // Framing characters that would change the ledger record's name.
          {"/" + body + "/", bad},
          {"{" + body + "/", bad},
          {"\\" + body + "}", bad},
          {std::string(1, '\0') + body + "}", bad},
          {"{" + body + "\n", bad},
          {"\t" + body + "}", bad},
          {"x" + body + "y", ""}});
}

TEST(ValueRules, RepoId) {
  const std::string bad = "repo_id is invalid";
  // The NUL row needs a std::string with an explicit length, since a plain literal would stop at
  // "a" and be accepted.
  Expect(requireRepoID, {{"repo-1", ""},
                         {" repo-1 ", ""},
                         {"repo-1\n", ""},  // white space at the ends is trimmed away
                         {"", bad},
                         {"  \t ", bad},
                         {"a/b", bad},
                         {"a\\b", bad},
                         {"a\tb", bad},
                         {"a\rb", bad},
                         {"a\nb", bad},
                         {std::string("a\0b", 3), bad}});
}

// Rows with two faults pin the order of checks: "//" fails on its leading slash before its empty
// segments are seen, and "x//.." reports the empty segment because it stands before the "..". The
// literal "do\x1f" is split from "cs" because "c" would otherwise be read as another hex digit of
// the escape.
TEST(ValueRules, RelativePath) {
  Expect([](std::string_view v) { return validateRelPath("path", v, false); },
         {{"docs", ""},
          {"docs/report.pdf", ""},
          {"a/.hidden/b..c", ""},
          {"", "path is required"},
          {"/docs", "path must be relative"},
          {"//", "path must be relative"},
          {"docs\\x", "path contains invalid characters"},
          {std::string("do\0cs", 5), "path contains invalid characters"},
          {"do\ncs", "path contains invalid characters"},
          {"do\x1f"
           "cs",
           "path contains invalid characters"},
          {"docs//x", "path has an empty segment"},
          {"docs/", "path has an empty segment"},
          {"./docs", "path must not contain . or .."},
          {"docs/..", "path must not contain . or .."},
          {"../x//", "path must not contain . or .."},  // segments from the first
          {"x//..", "path has an empty segment"}});
  // allow_empty excuses an empty value and nothing else: "/x" still fails with the flag set, and
  // the caller's field text appears unchanged in the message.
  EXPECT_TRUE(validateRelPath("path", "", true).ok());
  EXPECT_EQ(validateRelPath("entries[3].path", "/x", true).text(),
            "entries[3].path must be relative");
}

// "///" trims to nothing and so counts as outside the root, while "mobile-uploads/" passes the
// root test and fails later on its empty last segment.
TEST(ValueRules, UploadsParent) {
  const std::string outside = "parent_path must be under mobile-uploads/";
  Expect(requireMobileUploadsParent,
         {{"mobile-uploads", ""},
          {"mobile-uploads/2024/photos", ""},
          {"/mobile-uploads", "parent_path must be relative"},
          {"mobile-uploads/", "parent_path has an empty segment"},
          {"mobile-uploads//x", "parent_path has an empty segment"},
          {"mobile-uploads/../etc", "parent_path must not contain . or .."},
          {"mobile-uploads-x", outside},
          {"mobile-uploadsx/a", outside},
          {"docs/mobile-uploads", outside},
          {"", outside},
          {"///", outside}});
}

// "..." is accepted because the dot names are compared with the whole value. "zdjęcie 1.jpg" shows
// that blanks and bytes from 0x80 up pass.
TEST(ValueRules, Filename) {
  const std::string bad = "filename contains invalid characters";
  Expect(validateFilename, {{"photo.jpg", ""},
                            {"...", ""},
                            {"zdjęcie 1.jpg", ""},
                            {"", "filename is required"},
                            {".", "filename must not be . or .."},
                            {"..", "filename must not be . or .."},
                            {"a/b", bad},
                            {"a\\b", bad},
                            {std::string("a\0b", 3), bad},
                            {"a\tb", bad},
                            {"a\nb", bad}});
}

// Lengths 63 and 65 sit on both sides of the one accepted length. The row ending in "g" has the
// right length, so its refusal comes from the digit check.
TEST(ValueRules, ContentDigest) {
  const std::string bad = "sha256 must be 64 lowercase hex characters";
  Expect(validateSHA256, {{std::string(64, 'a'), ""},
                          {std::string(32, '0') + std::string(32, 'f'), ""},
                          {std::string(64, 'A'), bad},
                          {std::string(63, 'a'), bad},
                          {std::string(65, 'a'), bad},
                          {std::string(63, 'a') + "g", bad},
                          {"", bad}});
}

TEST(ValueRules, JoinEmail) {
  const std::string bad = "email must be a plain mailbox address";
  // 240 letters plus the 12 characters of "@example.com" make 252, so two more letters reach the
  // limit of 254 and three exceed it.
  const std::string local(240, 'a');
  Expect(validateJoinEmail, {{"ola@example.pl", ""},
                             {"ż@ł.pl", ""},
                             {local + "@example.com", ""},      // 252 characters
                             {local + "@example.coms", ""},     // 253
                             {local + "ą@example.com", ""},     // 253 characters in 254 bytes
                             {local + "aa@example.com", ""},    // 254
                             {local + "aaa@example.com", bad},  // 255
                             {"", bad},
                             {"@example.com", bad},
                             {"ola@", bad},
                             {"ola@@example.com", bad},
                             {"ola@ex@ample.com", bad},
                             {"olaexample.com", bad},
                             {" ola@example.com", bad},
                             {"ola@example.com\n", bad},
                             {"ola@example.com\u00a0", bad},  // Unicode white space at the end
                             {"o la@example.com", bad},
                             {"o\tla@example.com", bad},
                             {"o\rla@example.com", bad}});
}

}  // namespace
}  // namespace torvex::mobile::v1
