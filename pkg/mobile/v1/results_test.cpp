/*
 * Checks which result records are accepted and the exact error text of those refused. Records with
 * a Validate method are tested by editing: ExpectChanges takes one valid record, applies each
 * table row's small change to a fresh copy and compares the verdict. Rules that depend on
 * decoding, or that belong to records without a Validate, go through validateResult with raw JSON
 * instead. Since whole messages are compared, rewording an error or reordering checks can fail
 * rows here. Expected texts also show where a failure arose: decoding errors start with the
 * operation's name, rule errors do not.
 */
#include "pkg/mobile/v1/results.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/envelope.hpp"

namespace torvex::mobile::v1 {
namespace {

// A char array, so it has to be turned into a std::string before + can join it to another literal.
constexpr char kRealmId[] = "0e8b4c6a-2f41-4a7e-9d2b-5c1f0a3e7b90";

// Edits the record in place. The lambdas capture nothing, so a row can run on its own and in any
// order.
template <class T>
using Change = std::function<void(T&)>;

template <class T>
struct Case {
  std::string name;
  Change<T> change;
  // Compared with the whole message, not a part of it, so field names and indexes such as
  // "repositories[1]" count too.
  std::string error;  // empty: accepted
};

// Applies each change to a copy of `valid` and compares Validate's verdict.
template <class T>
void ExpectChanges(const T& valid, const std::vector<Case<T>>& cases) {
  // If the starting record were already invalid, the rows would report its fault instead of their
  // own. ASSERT_TRUE therefore leaves this helper at once, before a single change is applied.
  ASSERT_TRUE(valid.Validate().ok()) << valid.Validate().text();
  for (const Case<T>& c : cases) {
    // A new copy for each row keeps one row's damage out of the next.
    T record = valid;
    c.change(record);
    // An ok Error has empty text, so one comparison covers both accepted and refused rows.
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    EXPECT_EQ(record.Validate().text(), c.error) << c.name;
  }
}

// Builds the starting record for the rules below. It holds two repositories so that duplicates can
// be made and errors can be expected at index 1 as well as 0. Between them they cover both access
// values and an empty as well as a set purpose.
ListRepositoriesResult ValidRepositories() {
  ListRepositoriesResult r;
  r.view_generation = 4;
  r.realm_id = kRealmId;
  r.realm_alias = "kowalscy";
  r.server_display_name = "Serwer Kowalskich";
  r.leading_color = "#FF6A00";
  // A nonzero instant, since a time that is set but zero is itself refused.
  r.generated_at = base::Time::FromUnix(1714550400);
  r.repositories =
      std::vector<RepositorySummary>{{"repo-1", "Dokumenty", "rw", "active", ""},
                                     {"repo-2", "Półka", "r", "initializing", "upload_shelf"}};
  return r;
}

TEST(ListRepositoriesResult, Rules) {
  using R = ListRepositoriesResult;
  // Each row but the last breaks or stretches a single field. Limits are tested from both sides,
  // as with names of 80 and 81 characters. The row for a duplicated repo_id copies "repo-1" into
  // the second entry and expects the error there, at index 1. The alias with NUL passes an
  // explicit length of 3, because building the string from the bare literal would stop at the NUL
  // and leave a valid "a".
  ExpectChanges<R>(
      ValidRepositories(),
      {
          {"no repositories", [](R& r) { r.repositories = std::vector<RepositorySummary>{}; }, ""},
          {"repositories absent", [](R& r) { r.repositories = {}; },
           "list repositories result requires repositories"},
          {"zero generation", [](R& r) { r.view_generation = 0; },
           "list repositories view_generation must be positive"},
          {"realm id", [](R& r) { r.realm_id = "realm"; }, "realm_id must be a UUID"},
          {"braced realm id", [](R& r) { r.realm_id = std::string("{") + kRealmId + "}"; }, ""},
          {"alias with tab", [](R& r) { r.realm_alias = "a\tb"; },
           "realm_alias contains invalid characters"},
          {"alias with NUL", [](R& r) { r.realm_alias = std::string("a\0b", 3); },
           "realm_alias contains invalid characters"},
          {"name with blanks around", [](R& r) { r.server_display_name = " Serwer"; },
           "server_display_name has surrounding whitespace"},
          {"name of 80 characters", [](R& r) { r.server_display_name = std::string(80, 'x'); }, ""},
          {"name of 81 characters", [](R& r) { r.server_display_name = std::string(81, 'x'); },
           "server_display_name is invalid"},
          {"name beyond Latin-1", [](R& r) { r.server_display_name = "Сервер 東京 ☃"; }, ""},
          {"80 characters in more bytes",
           [](R& r) {
             // "ż" takes two bytes in UTF-8, so the name is 80 characters but 160 bytes long. A
             // limit counted in bytes would refuse it.
             std::string s;
             for (int i = 0; i < 80; ++i) s += "ż";
             r.server_display_name = s;
           },
           ""},
          {"name with tab", [](R& r) { r.server_display_name = "a\tb"; },
           "server_display_name is invalid"},
          {"name with DEL",
           [](R& r) {
             // The literal is split because a hex escape takes in all hex digits that follow:
             // "\x7fb" would be read as one escape, not as DEL and the letter b.
             r.server_display_name =
                 "a\x7f"
                 "b";
           },
           "server_display_name is invalid"},
          {"name with C1 control", [](R& r) { r.server_display_name = "a\u0085b"; },
           "server_display_name is invalid"},
          {"name not UTF-8", [](R& r) { r.server_display_name = "a\xff"; },
           "server_display_name is invalid"},
          {"lower-case colour", [](R& r) { r.leading_color = "#ff6a00"; }, ""},
          {"five digits", [](R& r) { r.leading_color = "#FF6A0"; },
           "leading_color must be #RRGGBB"},
          {"no hash", [](R& r) { r.leading_color = "FF6A00"; }, "leading_color must be #RRGGBB"},
          {"not hex", [](R& r) { r.leading_color = "#GG6A00"; }, "leading_color must be #RRGGBB"},
          {"zero time", [](R& r) { r.generated_at = base::Time(); }, "generated_at is zero"},
          {"no time", [](R& r) { r.generated_at.reset(); }, ""},
          {"repo id", [](R& r) { r.repositories.items[1].repo_id = " "; },
           "repositories[1].repo_id: repo_id is invalid"},
          {"repo twice", [](R& r) { r.repositories.items[1].repo_id = "repo-1"; },
           "repositories[1].repo_id is duplicated"},
          {"blank name", [](R& r) { r.repositories.items[0].display_name = " "; },
           "repositories[0].display_name is invalid"},
          {"name with line feed", [](R& r) { r.repositories.items[0].display_name = "a\nb"; },
           "repositories[0].display_name is invalid"},
          {"access", [](R& r) { r.repositories.items[0].access = "w"; },
           "repositories[0].access must be r or rw"},
          {"state", [](R& r) { r.repositories.items[0].state = "ACTIVE"; },
           "repositories[0].state is invalid"},
          {"purpose", [](R& r) { r.repositories.items[0].purpose = "trash"; },
           "repositories[0].purpose is invalid"},
          {"first failure wins",
           [](R& r) {
             // Two rules are broken at once, and only the generation is reported. This pins the
             // order of the checks: view_generation comes before realm_id.
             r.view_generation = -1;
             r.realm_id = "";
           },
           "list repositories view_generation must be positive"},
      });
}

TEST(ListRepositoriesResult, MissingAndNullListsAreRefusedWhenRead) {
  // Leaves the object open after realm_id, so each row below appends its own form of the list and
  // the closing brace.
  const std::string head = R"({"view_generation":1,"realm_id":")" + std::string(kRealmId) + "\"";
  struct Read {
    std::string json;
    std::string error;
  };
  // Null and missing lists decode without error and are then refused by the same rule, with the
  // same text. An object in place of the list already fails in decoding, so that error carries the
  // operation's prefix and the JSON type names.
  const Read reads[] = {
      {head + R"(,"repositories":[]})", ""},
      {head + R"(,"repositories":null})", "list repositories result requires repositories"},
      {head + "}", "list repositories result requires repositories"},
      {head + R"(,"repositories":{}})",
       "LIST_REPOSITORIES result: json: cannot unmarshal object into field repositories of type "
       "[]object"},
  };
  for (const Read& r : reads) {
    // Goes through validateResult because the difference between missing, null and [] exists only
    // in JSON text; a record built in code would not exercise the reading.
    EXPECT_EQ(validateResult(kListRepositories, r.json).text(), r.error) << r.json;
  }
}

TEST(Manifest, Rules) {
  // repo_revision and complete keep their defaults, 0 and false, which shows that both are
  // acceptable.
  Manifest valid;
  valid.schema = kManifestSchema;
  valid.repo_id = "repo-1";
  valid.view_generation = 1;
  // A directory without a hash and a file with one, so both states of content_hash are part of the
  // valid record. The second entry also gives the duplicate row something to collide with.
  valid.entries = {{"docs", "directory", 0, 3, std::nullopt},
                   {"docs/a.txt", "file", 10, 3, "sha256:" + std::string(64, 'e')}};
  valid.shouts = {{3, "Nowa wersja"}};
  using M = Manifest;
  // The first row empties entries and still passes: a manifest may list nothing. The duplicate row
  // renames entry 1 to "docs", the path of entry 0, and the error names the later entry. For a bad
  // hash, the entry's position is put in front of the message that validateContentHash gives.
  ExpectChanges<M>(
      valid,
      {
          {"no entries", [](M& m) { m.entries.clear(); }, ""},
          {"schema", [](M& m) { m.schema = "torvex.mobile-manifest/v1"; },
           R"(unsupported manifest schema "torvex.mobile-manifest/v1")"},
          {"repo id", [](M& m) { m.repo_id = "a\\b"; }, "repo_id is invalid"},
          {"generation", [](M& m) { m.view_generation = 0; },
           "manifest view_generation must be positive"},
          {"revision", [](M& m) { m.repo_revision = -1; },
           "manifest repo_revision cannot be negative"},
          {"empty path", [](M& m) { m.entries[1].path = ""; }, "entries[1].path is required"},
          {"absolute path", [](M& m) { m.entries[0].path = "/docs"; },
           "entries[0].path must be relative"},
          {"dot path", [](M& m) { m.entries[1].path = "docs/./a"; },
           "entries[1].path must not contain . or .."},
          {"duplicate", [](M& m) { m.entries[1].path = "docs"; },
           R"(entries[1].path "docs" is duplicated)"},
          {"kind", [](M& m) { m.entries[0].kind = "dir"; }, R"(entries[0].kind "dir" is invalid)"},
          {"size", [](M& m) { m.entries[1].size = -1; }, "entries[1].size cannot be negative"},
          {"last changed", [](M& m) { m.entries[1].last_changed_revision = -3; },
           "entries[1].last_changed_revision cannot be negative"},
          {"hash", [](M& m) { m.entries[1].content_hash = "sha256:" + std::string(64, 'E'); },
           "entries[1].content_hash: content_hash must be <algo>:<hex>"},
          {"empty hash", [](M& m) { m.entries[1].content_hash = ""; },
           "entries[1].content_hash: content_hash must be <algo>:<hex>"},
          {"shout revision", [](M& m) { m.shouts[0].revision = 0; },
           "shouts[0].revision must be positive"},
          {"shout blank", [](M& m) { m.shouts[0].comment = " \t"; },
           "shouts[0].comment is invalid"},
          {"shout line feed", [](M& m) { m.shouts[0].comment = "a\nb"; },
           "shouts[0].comment is invalid"},
      });
}

TEST(ValidateContentHash, Rules) {
  // Shared by the rows whose text lacks the form itself: no colon, no digits, or a digit part that
  // is not lower-case hex.
  const std::string bad = "content_hash must be <algo>:<hex>";
  struct HashCase {
    std::string value;
    std::string error;
  };
  // Form and length give different errors. "sha1:" with 39 letters and a colon has 40 characters
  // after the prefix, the right length, yet the colon is no hex digit, so the form is blamed. 63
  // letters after "sha256:" are good hex of the wrong length, so the length is named. Algorithm
  // names are matched with case, and an empty one is reported as unsupported.
  const HashCase cases[] = {
      {"sha256:" + std::string(64, 'a'), ""},
      {"sha1:" + std::string(40, '9'), ""},
      {"sha256:" + std::string(64, 'A'), bad},
      {"sha256" + std::string(64, 'a'), bad},
      {"sha256:", bad},
      {"sha1:" + std::string(39, 'a') + ":", bad},
      {"sha256:" + std::string(63, 'a'), "sha256 content_hash must be 64 hex characters"},
      {"sha1:" + std::string(64, 'a'), "sha1 content_hash must be 40 hex characters"},
      {"md5:" + std::string(32, 'a'), R"(unsupported content_hash algorithm "md5")"},
      {"SHA256:" + std::string(64, 'a'), R"(unsupported content_hash algorithm "SHA256")"},
      {":" + std::string(64, 'a'), R"(unsupported content_hash algorithm "")"},
  };
  for (const HashCase& c : cases)
    EXPECT_EQ(validateContentHash(c.value).text(), c.error) << c.value;
}

TEST(ListDrawersResult, Rules) {
  ListDrawersResult valid;
  valid.version = "0e8b4c6a-2f41-4a7e-9d2b-5c1f0a3e7b90";
  valid.drawers = {{"work", "Praca"}, {"home-1", "Dom"}};
  // Each assignment points at one of the two drawers, so a row that renames or replaces drawers
  // can break these references as well.
  valid.assignments = {{"repo-1", "work"}, {"repo-2", "home-1"}};
  using D = ListDrawersResult;
  ExpectChanges<D>(
      valid,
      {
          {"no version", [](D& d) { d.version = ""; }, ""},
          {"version", [](D& d) { d.version = "v1"; }, "version must be a UUID"},
          {"128 drawers",
           [](D& d) {
             // The new drawers are d0 to d127, so the old references to "work" and "home-1" would
             // fail. Clearing the assignments leaves the drawer limit as the only rule under test.
             d.assignments.clear();
             d.drawers.clear();
             for (int i = 0; i < 128; ++i) d.drawers.push_back({"d" + std::to_string(i), "x"});
           },
           ""},
          {"129 drawers",
           [](D& d) {
             // The assignments stay and now point at drawers that are gone, yet the size error is
             // expected: the limit is tested before the references.
             d.drawers.clear();
             for (int i = 0; i < 129; ++i) d.drawers.push_back({"d" + std::to_string(i), "x"});
           },
           "drawers frame is too large"},
          {"id of 80",
           [](D& d) {
             d.drawers[1].id = std::string(80, 'a');
             // Renaming "home-1" would leave repo-2 pointing at nothing. The 81-character row
             // needs no such clearing, because a bad drawer is reported before the assignments are
             // looked at.
             d.assignments.clear();
           },
           ""},
          {"id of 81", [](D& d) { d.drawers[1].id = std::string(81, 'a'); },
           "drawers[1] is invalid"},
          {"empty id", [](D& d) { d.drawers[0].id = ""; }, "drawers[0] is invalid"},
          {"id with underscore", [](D& d) { d.drawers[0].id = "a_b"; }, "drawers[0] is invalid"},
          {"blank name", [](D& d) { d.drawers[0].name = "  "; }, "drawers[0] is invalid"},
          {"name of 80 characters",
           [](D& d) {
             // As with the server name, 80 two-byte letters are 160 bytes and must pass, so drawer
             // names are limited by characters too.
             std::string s;
             for (int i = 0; i < 80; ++i) s += "ą";
             d.drawers[0].name = s;
           },
           ""},
          {"name of 81 characters", [](D& d) { d.drawers[0].name = std::string(81, 'n'); },
           "drawers[0] is invalid"},
          {"duplicate", [](D& d) { d.drawers[1].id = "work"; }, "drawers[1] is duplicated"},
          {"2048 assignments",
           [](D& d) {
             d.assignments.clear();
             // The keys r0 to r2047 are distinct, which the map needs to reach 2048 entries. They
             // all share one drawer, which is allowed.
             for (int i = 0; i < 2048; ++i) d.assignments["r" + std::to_string(i)] = "work";
           },
           ""},
          {"2049 assignments",
           [](D& d) {
             d.assignments.clear();
             // The keys run to r2048, one entry over the limit. Drawers and references stay valid,
             // so the count alone causes the error.
             for (int i = 0; i < 2049; ++i) d.assignments["r" + std::to_string(i)] = "work";
           },
           "drawers frame is too large"},
          {"bad key", [](D& d) { d.assignments["a/b"] = "work"; },
           R"(assignments key "a/b" is invalid)"},
          {"empty key", [](D& d) { d.assignments[""] = "work"; },
           R"(assignments key "" is invalid)"},
          {"unknown drawer", [](D& d) { d.assignments["repo-1"] = "gone"; },
           "assignments[repo-1] points at an unknown drawer"},
          {"drawer differing in case", [](D& d) { d.assignments["repo-1"] = "Work"; },
           "assignments[repo-1] points at an unknown drawer"},
      });
}

// The operation checks reached through validateResult.
TEST(ValidateResult, PerOperation) {
  // A digest of valid form, lower case and 64 long, with no algorithm prefix.
  const std::string sha(64, 'd');
  // A small valid manifest, with null entries and revision 0 both accepted. It serves as a whole
  // result for kListDirectory and as the nested manifest for kRefreshManifest.
  const std::string manifest =
      R"({"schema":"torvex.mobile-manifest/v2","repo_id":"r","view_generation":1,"repo_revision":0,"complete":true,"entries":null})";
  struct OpCase {
    std::string_view operation;
    std::string result;
    std::string error;
  };
  // Missing members decode to their defaults and are judged by the rules afterwards.
  // {"manifest":null} thus becomes not_modified false without a manifest and gets the same error
  // as the explicit false. {"schema":"x"} lacks nearly everything, but the schema is checked first
  // and is what gets reported. For kRequestDesktopJoin, null passes while an empty text does not,
  // since it is no JSON value at all.
  const OpCase cases[] = {
      {kReadObject, R"({"path":"a/b","size":0,"sha256":")" + sha + R"("})", ""},
      {kReadObject, R"({"path":"","size":1})", "path is required"},
      {kReadObject, R"({"path":"a","size":-1})", "read result size cannot be negative"},
      {kReadObject, R"({"path":"a","size":1,"sha256":"AB"})",
       "sha256 must be 64 lowercase hex characters"},
      {kUploadTree, R"({"file_count":0,"size":0})", ""},
      {kUploadTree, R"({"file_count":-1,"size":0})",
       "upload tree result counts cannot be negative"},
      {kUploadTree, R"({"file_count":1,"size":-1})",
       "upload tree result counts cannot be negative"},
      {kUploadObject, R"({"outcome":"POLICY_REJECTED"})", ""},
      {kUploadObject, R"({"outcome":"REPO_INACTIVE"})", ""},
      {kUploadObject, R"({"outcome":"committed"})", R"(invalid upload outcome "committed")"},
      {kUploadObject, R"({"outcome":"COMMITTED","revision":0,"final_path":"a"})",
       "committed upload requires revision and final_path"},
      {kUploadObject, R"({"outcome":"COMMITTED","revision":3})",
       "committed upload requires revision and final_path"},
      {kUploadObject, R"({"outcome":"COMMITTED","revision":3,"final_path":"a"})", ""},
      {kUploadObject, R"({"outcome":"NAME_TAKEN_SAME"})", ""},
      {kUploadObject, R"({"outcome":"NAME_TAKEN_DIFF","existing_sha256":"x"})",
       "sha256 must be 64 lowercase hex characters"},
      {kUploadObject, R"({"outcome":"ACCESS_REVOKED","existing_sha256":"x"})", ""},
      {kListDirectory, manifest, ""},
      {kListDirectory, R"({"schema":"x"})", R"(unsupported manifest schema "x")"},
      {kRefreshManifest, R"({"not_modified":true})", ""},
      {kRefreshManifest, R"({"not_modified":true,"manifest":)" + manifest + "}",
       "not_modified result cannot carry a manifest"},
      {kRefreshManifest, R"({"not_modified":false})",
       "refresh result requires a manifest unless not_modified"},
      {kRefreshManifest, R"({"manifest":null})",
       "refresh result requires a manifest unless not_modified"},
      {kRefreshManifest,
       R"({"not_modified":false,"manifest":{"schema":"torvex.mobile-manifest/v2"}})",
       "repo_id is invalid"},
      {kGetOperationStatus, R"({"state":"UNKNOWN"})", ""},
      {kGetOperationStatus, R"({"state":"RECEIVING"})", ""},
      {kGetOperationStatus, R"({"state":"DONE"})", R"(invalid operation state "DONE")"},
      {kGetOperationStatus, R"({"state":"COMMITTED","revision":"5"})",
       "GET_OPERATION_STATUS result: json: cannot unmarshal string into field revision of type "
       "int64"},
      {kListDrawers, R"({"version":"","drawers":null,"assignments":null})", ""},
      {kRequestDesktopJoin, "{}", ""},
      {kRequestDesktopJoin, "null", ""},
      {kRequestDesktopJoin, R"({"queued":true})",
       R"(REQUEST_DESKTOP_JOIN result: json: unknown field "queued")"},
      {kRequestDesktopJoin, "", "REQUEST_DESKTOP_JOIN result: unexpected end of JSON input"},
  };
  for (const OpCase& c : cases) {
    // Prints operation and JSON on a mismatch, because the rows have no names of their own.
    EXPECT_EQ(validateResult(c.operation, c.result).text(), c.error)
        << c.operation << " " << c.result;
  }
}

}  // namespace
}  // namespace torvex::mobile::v1
