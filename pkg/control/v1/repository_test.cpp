/*
 * Runs the payload and result checks of the repository, storage, client and GUI blob tickets
 * through two tables of cases. A case gives the ticket type, the JSON text and the expected error,
 * where empty text means that the check has to pass. The helpers from envelope_testing.hpp take
 * the tables, so the cases name a type and do not call its check functions directly. Small
 * builders supply the parts that are too long to write inline, namely the recovery manifest and a
 * freshly generated public key.
 */
#include "pkg/control/v1/repository.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/control/v1/envelope_testing.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::control::v1 {
namespace {

using testing::ExpectPayloadCases;
using testing::ExpectResultCases;
using testing::RuleCase;

// A well-formed UUID in lower case. It also fills the archive id of the manifest and the version
// of a GUI blob, where another UUID would do as well.
constexpr char kRepo[] = "a1b2c3d4-e5f6-4a1b-8c2d-3e4f5a6b7c8d";
// Differs from kRepo, so a realm and a repository cannot be mistaken for each other in the
// manifest.
constexpr char kRealm[] = "5d1c7e2a-9b3f-4c8d-a6e1-0f2b4d6c8e1a";

// Adds the quotes of a JSON string but escapes nothing, so the text must hold no quotes,
// backslashes or line breaks. The public key meets this once its trailing newline has been
// removed.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A recovery manifest whose members can be replaced one at a time.
std::string Manifest(std::string_view schema = "torvex.realm-recovery-manifest/v1",
                     std::string_view admin_grace_until = "2024-06-01T00:00:00Z") {
  // Doubled braces are fmt's escape for a literal brace, and the seven single pairs take the
  // arguments in order, with kRepo used for both archive_id and repo_id. Sixty-four times 'e' has
  // the length of a SHA-256 digest in hex. The default dates run in order: created on 1 May,
  // download until 15 May, grace until 1 June. A case that replaces one argument therefore breaks
  // one rule while the rest of the manifest stays valid.
  return fmt::format(
      R"({{"schema":"{}","operation_id":"{}","realm_id":"{}","archives":[{{"archive_id":"{}",)"
      R"("repo_id":"{}","sha256":"{}","size":12}}],"download_until":"2024-05-15T00:00:00Z",)"
      R"("admin_grace_until":"{}","created_at":"2024-05-01T00:00:00Z"}})",
      schema, testing::kOperationId, kRealm, kRepo, kRepo, std::string(64, 'e'), admin_grace_until);
}

// Most types start with a payload that passes, and the failing ones then break a single rule.
// Where two rules could fail together, the expected text also pins down which is tested first: {}
// for INITIAL_COMMIT has to complain about the repo_id.
TEST(RepositoryPayloads, WalkEachRule) {
  // The key pair is generated for this run, so the accepted payload holds a real public key and no
  // key material has to be kept in the source.
  sshkey::testing::KeyDir keys;
  std::string key = sshkey::testing::ReadText(keys.Generate("rec", "ed25519", "") + ".pub");
  // Cuts everything after the last character that is not a newline. A raw line break is not
  // allowed inside a JSON string, so leaving it would make the payload fail in the decoder instead
  // of reaching the key check. Text made only of newlines would become empty, as npos + 1 wraps to
  // 0.
  key.erase(key.find_last_not_of("\n") + 1);
  // The key validator's own text; the case below puts the ticket type and member in front, as the
  // payload check does. Adding " me" to the good key gives it a comment and brings this error
  // about.
  const std::string bad_key = "must be one comment-free Ed25519 public key";

  // Some inputs are chosen to get past an earlier rule. "urn:isbn:" plus a 36-character UUID has
  // 45 characters, the same as the valid "urn:uuid:" form, so the prefix is what fails and not the
  // length. Dropping the first character of kRepo leaves 35 and shows that the policy check hides
  // the parser's detail. The upper-case UUID proves that case does not matter there, whereas
  // "Free" proves that it does for a policy. Fields left out, such as paths next to revision -1,
  // rely on the initial 0.
  ExpectPayloadCases({
      {"STORAGE_PREFLIGHT", R"({"content_bytes":0,"paths":0})", ""},
      {"STORAGE_PREFLIGHT", R"({"content_bytes":10,"paths":-1})",
       "STORAGE_PREFLIGHT sizes cannot be negative"},
      {"STORAGE_PREFLIGHT", R"({"content_bytes":-1,"paths":0})",
       "STORAGE_PREFLIGHT sizes cannot be negative"},
      {"STORAGE_PREFLIGHT", R"({"content_bytes":1.5})",
       "STORAGE_PREFLIGHT payload: json: cannot unmarshal number 1.5 into field content_bytes of "
       "type int64"},
      {"STORAGE_PREFLIGHT", "", "STORAGE_PREFLIGHT payload: payload is required"},

      {"CREATE_REPOSITORY", R"({"name":"Moje Pliki"})", ""},
      {"CREATE_REPOSITORY", R"({"name":" \t "})", "CREATE_REPOSITORY payload.name is required"},
      {"CREATE_REPOSITORY", R"({})", "CREATE_REPOSITORY payload.name is required"},
      {"CREATE_REPOSITORY", R"({"name":"x","owner":"y"})",
       "CREATE_REPOSITORY payload: json: unknown field \"owner\""},

      {"INITIAL_COMMIT", fmt::format(R"({{"repo_id":"{}","revision":0,"paths":0}})", kRepo), ""},
      {"INITIAL_COMMIT", fmt::format(R"({{"repo_id":"{}","revision":5,"paths":0}})", kRepo), ""},
      {"INITIAL_COMMIT", fmt::format(R"({{"repo_id":"{}","revision":0,"paths":3}})", kRepo),
       "INITIAL_COMMIT revision zero requires an empty snapshot"},
      {"INITIAL_COMMIT", fmt::format(R"({{"repo_id":"{}","revision":-1}})", kRepo),
       "INITIAL_COMMIT payload.revision cannot be negative"},
      {"INITIAL_COMMIT", fmt::format(R"({{"repo_id":"{}","revision":1,"paths":-2}})", kRepo),
       "INITIAL_COMMIT payload.paths cannot be negative"},
      {"INITIAL_COMMIT", R"({})",
       "INITIAL_COMMIT payload.repo_id must be UUID: invalid UUID length: 0"},

      {"DELETE_REPOSITORY", fmt::format(R"({{"repo_id":"{}"}})", kRepo), ""},
      {"DELETE_REPOSITORY", R"({"repo_id":"nope"})",
       "DELETE_REPOSITORY payload.repo_id must be UUID: invalid UUID length: 4"},

      {"LOAD_REPOSITORY_DUMP", fmt::format(R"({{"repo_id":"{}"}})", kRepo), ""},
      {"LOAD_REPOSITORY_DUMP",
       fmt::format(
           R"({{"repo_id":"{}","apply_current_ignore_policy":true,"keep_last_revisions":1}})",
           kRepo),
       ""},
      {"LOAD_REPOSITORY_DUMP", fmt::format(R"({{"repo_id":"{}","keep_last_revisions":0}})", kRepo),
       "LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1"},
      {"LOAD_REPOSITORY_DUMP", R"({"repo_id":"urn:isbn:6f9619ff-8b86-d011-b42d-00c04fc964ff"})",
       "LOAD_REPOSITORY_DUMP payload.repo_id must be UUID: invalid urn prefix: \"urn:isbn:\""},

      {"PREPARE_REPOSITORY_RECOVERY",
       fmt::format(R"({{"repo_id":"{}","recovery_public_key":{}}})", kRepo, Quoted(key)), ""},
      {"PREPARE_REPOSITORY_RECOVERY",
       fmt::format(R"({{"repo_id":"{}","recovery_public_key":{}}})", kRepo, Quoted(key + " me")),
       "PREPARE_REPOSITORY_RECOVERY recovery_public_key: " + bad_key},
      {"PREPARE_REPOSITORY_RECOVERY", fmt::format(R"({{"recovery_public_key":{}}})", Quoted(key)),
       "PREPARE_REPOSITORY_RECOVERY payload.repo_id must be UUID: invalid UUID length: 0"},

      {"SET_REPOSITORY_EDITING_POLICY", fmt::format(R"({{"repo_id":"{}","policy":""}})", kRepo),
       ""},
      {"SET_REPOSITORY_EDITING_POLICY",
       R"({"repo_id":"A1B2C3D4-E5F6-4A1B-8C2D-3E4F5A6B7C8D","policy":"lock_required"})", ""},
      {"SET_REPOSITORY_EDITING_POLICY", fmt::format(R"({{"repo_id":"{}","policy":"free"}})", kRepo),
       ""},
      {"SET_REPOSITORY_EDITING_POLICY", fmt::format(R"({{"repo_id":"{}","policy":"Free"}})", kRepo),
       "SET_REPOSITORY_EDITING_POLICY policy must be free or lock_required"},
      {"SET_REPOSITORY_EDITING_POLICY",
       fmt::format(R"({{"repo_id":"{}","policy":""}})", std::string(kRepo).substr(1)),
       "SET_REPOSITORY_EDITING_POLICY repo_id must be a UUID"},

      {"CLIENT_DEACTIVATE", "{}", ""},
      {"CLIENT_DEACTIVATE", "", "CLIENT_DEACTIVATE payload: payload is required"},
      {"CLIENT_DEACTIVATE", R"({"reason":"x"})",
       "CLIENT_DEACTIVATE payload: json: unknown field \"reason\""},
      {"MOBILE_PAIRING", "{}", ""},
      {"MOBILE_PAIRING", "", "MOBILE_PAIRING payload: payload is required"},
      {"MOBILE_PAIRING", R"({"x":1})", "MOBILE_PAIRING payload: json: unknown field \"x\""},

      // The GUI blob types add no prefix.
      {"GET_GUI_BLOB", "{}", ""},
      {"GET_GUI_BLOB", R"({"realm_id":"x"})", "json: unknown field \"realm_id\""},
      {"GET_GUI_BLOB", "", "payload is required"},
      {"SET_GUI_BLOB", R"({"expected":"","data":"{\"tab\":1}"})", ""},
      {"SET_GUI_BLOB", R"({"expected":"1","data":""})", "invalid GUI blob version"},
      {"SET_GUI_BLOB", R"({"expected":"","data":"","x":0})", "json: unknown field \"x\""},
  });
}

// Covers the answers to the same eleven types. Results are stricter than payloads in places: the
// policy "free" passes in the table above and fails here, and CLIENT_DEACTIVATE needs a positive
// revision where its payload is just {}.
TEST(RepositoryResults, WalkEachRule) {
  // The dump cases follow the order of the checks. Equal UUIDs "a" and "a" stop at freshness,
  // while "a" and "A" count as different and go on to fail on the empty tool_versions. The late
  // manifest case sets the grace end to 23:59:59 on 14 May, one second before download_until,
  // which is enough to make the retention invalid. For GUI blobs, an empty version is accepted
  // with empty data but refused with data "x"; the same data passes once a version is given, even
  // with the conflict flag set.
  ExpectResultCases({
      {"STORAGE_PREFLIGHT", R"({"available_bytes":100,"required_bytes":10})", ""},
      {"STORAGE_PREFLIGHT",
       R"({"available_bytes":0,"required_bytes":0,"reservation_expires_at":"2024-05-01T10:05:00Z"})",
       ""},
      {"STORAGE_PREFLIGHT", R"({"available_bytes":-1,"required_bytes":0})",
       "STORAGE_PREFLIGHT result sizes cannot be negative"},
      {"STORAGE_PREFLIGHT",
       R"({"available_bytes":1,"required_bytes":1,"reservation_expires_at":"tomorrow"})",
       "invalid STORAGE_PREFLIGHT reservation expiry: parsing time \"tomorrow\" as RFC 3339: "
       "cannot parse"},
      {"STORAGE_PREFLIGHT", "", "STORAGE_PREFLIGHT result: payload is required"},

      {"CREATE_REPOSITORY", R"({"repo_id":"r1","repo_url":"svn+ssh://h/r1"})", ""},
      {"CREATE_REPOSITORY", R"({"repo_id":"r1","repo_url":" "})",
       "CREATE_REPOSITORY result requires repo_id and repo_url"},

      {"INITIAL_COMMIT", R"({"acknowledged":true})", ""},
      {"INITIAL_COMMIT", R"({"acknowledged":false})", "INITIAL_COMMIT result must be acknowledged"},
      {"INITIAL_COMMIT", R"({"acknowledged":"yes"})",
       "INITIAL_COMMIT result: json: cannot unmarshal string into field acknowledged of type bool"},

      {"DELETE_REPOSITORY",
       fmt::format(R"({{"repo_id":"{}","retain_until":"2024-06-01T00:00:00+02:00"}})", kRepo), ""},
      {"DELETE_REPOSITORY", R"({"repo_id":"x","retain_until":"2024-06-01T00:00:00Z"})",
       "DELETE_REPOSITORY result.repo_id must be UUID: invalid UUID length: 1"},
      {"DELETE_REPOSITORY", fmt::format(R"({{"repo_id":"{}"}})", kRepo),
       "invalid DELETE_REPOSITORY retain_until: parsing time \"\" as RFC 3339: cannot parse"},

      {"LOAD_REPOSITORY_DUMP",
       fmt::format(R"({{"repo_id":"{}","old_uuid":"a","new_uuid":"b","source_revision_range":)"
                   R"("0:12","tool_versions":{{"svnadmin":"1.14.2"}}}})",
                   kRepo),
       ""},
      {"LOAD_REPOSITORY_DUMP",
       fmt::format(R"({{"repo_id":"{}","old_uuid":"a","new_uuid":"a","source_revision_range":)"
                   R"("0:12","tool_versions":{{"svnadmin":"1.14.2"}}}})",
                   kRepo),
       "LOAD_REPOSITORY_DUMP result must report a fresh new_uuid"},
      {"LOAD_REPOSITORY_DUMP",
       fmt::format(R"({{"repo_id":"{}","old_uuid":"a","new_uuid":"A","source_revision_range":)"
                   R"("0:12","tool_versions":{{}}}})",
                   kRepo),
       "LOAD_REPOSITORY_DUMP result requires tool_versions"},
      {"LOAD_REPOSITORY_DUMP",
       fmt::format(R"({{"repo_id":"{}","old_uuid":"","new_uuid":"b"}})", kRepo),
       "LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid"},
      {"LOAD_REPOSITORY_DUMP",
       fmt::format(
           R"({{"repo_id":"{}","old_uuid":"a","new_uuid":"b","source_revision_range":" "}})",
           kRepo),
       "LOAD_REPOSITORY_DUMP result requires source_revision_range"},

      {"PREPARE_REPOSITORY_RECOVERY", fmt::format(R"({{"manifest":{}}})", Manifest()), ""},
      // The manifest's failure comes without a prefix.
      {"PREPARE_REPOSITORY_RECOVERY",
       fmt::format(R"({{"manifest":{}}})", Manifest("torvex.realm-recovery-manifest/v0")),
       "schema is invalid"},
      {"PREPARE_REPOSITORY_RECOVERY",
       fmt::format(R"({{"manifest":{}}})",
                   Manifest(kRealmRecoveryManifestSchema, "2024-05-14T23:59:59Z")),
       "retention is invalid"},

      {"SET_REPOSITORY_EDITING_POLICY", fmt::format(R"({{"repo_id":"{}","policy":""}})", kRepo),
       ""},
      {"SET_REPOSITORY_EDITING_POLICY",
       fmt::format(R"({{"repo_id":"{}","policy":"lock_required"}})", kRepo), ""},
      {"SET_REPOSITORY_EDITING_POLICY", fmt::format(R"({{"repo_id":"{}","policy":"free"}})", kRepo),
       "SET_REPOSITORY_EDITING_POLICY result policy is invalid"},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"r","policy":""})",
       "SET_REPOSITORY_EDITING_POLICY result repo_id must be a UUID"},

      {"CLIENT_DEACTIVATE", R"({"service_revision":7})", ""},
      {"CLIENT_DEACTIVATE", R"({"service_revision":0})",
       "CLIENT_DEACTIVATE result service revision must be positive"},

      {"MOBILE_PAIRING", R"({"token":"tok","expires_at":"2024-05-01T10:05:00Z"})", ""},
      {"MOBILE_PAIRING", R"({"token":" ","expires_at":"2024-05-01T10:05:00Z"})",
       "MOBILE_PAIRING result requires token"},

      {"GET_GUI_BLOB", fmt::format(R"({{"realm_id":"{}","version":"","data":""}})", kRealm), ""},
      {"SET_GUI_BLOB",
       fmt::format(R"({{"realm_id":"{}","version":"{}","data":"x","conflict":true}})", kRealm,
                   kRepo),
       ""},
      {"GET_GUI_BLOB", fmt::format(R"({{"realm_id":"{}","version":"","data":"x"}})", kRealm),
       "unversioned GUI blob"},
      {"SET_GUI_BLOB", R"({"realm_id":"r"})", "invalid GUI blob realm"},
      {"GET_GUI_BLOB", "", "payload is required"},
  });
}

}  // namespace
}  // namespace torvex::control::v1
