/*
 * Feeds JSON bodies to the realm ticket rules and compares the error that comes back. There are
 * two tables, one for payloads and one for results, and a row holds the ticket type, the body and
 * the expected error, where an empty text means the body is accepted. The helpers build bodies as
 * plain text and not from the structs in realm.hpp, so they can also express malformed ids,
 * unknown keys and contradictory states. Since whole messages are listed, rewording an error in
 * realm.cpp, or in the decoder, UUID, alias, email or key rules it calls, means updating rows
 * here.
 */
#include "pkg/control/v1/realm.hpp"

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

// The ids must be valid UUIDs that differ from one another, or rows meant to reach a later rule
// would stop at an earlier one.
constexpr char kRepo[] = "a1b2c3d4-e5f6-4a1b-8c2d-3e4f5a6b7c8d";
// Its lower-case letters matter: one owner id row pairs this value with the same UUID in capitals.
constexpr char kRealm[] = "5d1c7e2a-9b3f-4c8d-a6e1-0f2b4d6c8e1a";
// Serves both as a second realm in a recipient list and as the id of a foreign operation in a
// removal manifest.
constexpr char kRealm2[] = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";
// A 1x1 PNG.
constexpr char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// Writes all three keys even when an argument is empty, so Grant(kRepo, "", "r") tests an empty
// realm id and not a missing key. Arguments go in without JSON escaping, so they must not contain
// quotes or backslashes. Passed to REVOKE_ACCESS, the same body tests the refusal of the extra
// access key.
std::string Grant(std::string_view repo, std::string_view realm, std::string_view access) {
  // In the format string a doubled brace stands for one literal brace and {} for an argument.
  return fmt::format(R"({{"repo_id":"{}","recipient_realm_id":"{}","access":"{}"}})", repo, realm,
                     access);
}

// Writes access and state only when they are not empty, as the kOmitEmpty members of
// GrantRecipient do. A row can therefore combine any state with any access, including pairs that
// the check must refuse.
std::string Recipient(std::string_view realm, std::string_view alias, std::string_view access,
                      std::string_view state) {
  // Leaves the object open; the closing brace is added at the return, after the optional keys.
  std::string out = fmt::format(R"({{"realm_id":"{}","alias":"{}")", realm, alias);
  if (!access.empty()) out += fmt::format(R"(,"access":"{}")", access);
  if (!state.empty()) out += fmt::format(R"(,"state":"{}")", state);
  return out + "}";
}

// Wraps ready-made entries in a recipients object. No entries give {"recipients":[]}, which is an
// accepted result.
std::string Recipients(const std::vector<std::string>& entries) {
  std::string out = R"({"recipients":[)";
  // The first entry gets no comma and later ones get one in front, so two entries A and B become
  // A,B with nothing trailing.
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// Builds a request with n different valid ids, so that the count is the one thing that can fail.
// OwnerIds(0) gives an empty array and tests the lower limit; 128 and 129 test both sides of the
// upper one.
std::string OwnerIds(int n) {
  std::string out = R"({"owner_ids":[)";
  for (int i = 0; i < n; ++i) {
    // The counter is padded with zeros to the 12 digits of the last UUID group, so i = 7 ends in
    // 000000000007 and the id keeps its full length.
    out += fmt::format(R"({}"00000000-0000-4000-8000-{:012d}")", i ? "," : "", i);
  }
  return out + "]}";
}

// Counterpart of OwnerIds for results: n distinct owners, each with its own label. The labels run
// from realm-0 to realm-128 at most in these tests, 7 to 9 characters, which is within the alias
// rule, so Labels(129) breaks the count rule alone.
std::string Labels(int n) {
  std::string out = R"({"labels":{)";
  for (int i = 0; i < n; ++i) {
    // The counter is passed twice, once for the id and once for the label.
    out += fmt::format(R"({}"00000000-0000-4000-8000-{:012d}":"realm-{}")", i ? "," : "", i, i);
  }
  return out + "}}";
}

// Builds a completed removal result that is valid except for what the caller changes. The
// manifest's operation id has no default because it has to be weighed against the operation of the
// result in every row.
std::string Confirm(std::string_view manifest_operation, std::string_view state = "completed",
                    std::string_view contact = "admin@example.org") {
  // The adjacent literals join into one format string. Its four placeholders are filled in the
  // order state, operation id, realm id, contact, which differs from the parameter order. The
  // double closing brace after created_at ends the manifest, so the contact and erasure flag
  // belong to the outer object. erasure_max_days is left out, and the result is still accepted.
  return fmt::format(
      R"({{"state":"{}","manifest":{{"schema":"torvex.realm-recovery-manifest/v1",)"
      R"("operation_id":"{}","realm_id":"{}","archives":[],"download_until":)"
      R"("2024-05-15T00:00:00Z","admin_grace_until":"2024-06-01T00:00:00Z","created_at":)"
      R"("2024-05-01T00:00:00Z"}},"admin_contact":"{}","erasure_requested":true}})",
      state, manifest_operation, kRealm, contact);
}

// Covers the request side. Within a ticket type the accepted forms come first, followed by bodies
// that each break one rule while the rest stays valid, so the expected message shows which rule
// answered.
TEST(RealmPayloads, WalkEachRule) {
  // Declared first because the key file read on the next line lives in its directory.
  sshkey::testing::KeyDir keys;
  // The recovery key rule needs a real Ed25519 public key, so one is generated and its .pub file
  // read as text.
  std::string key = sshkey::testing::ReadText(keys.Generate("rec", "ed25519", "") + ".pub");
  // Drops the line end of the key file. A raw newline inside a JSON string is invalid, so the row
  // would otherwise fail in decoding before it reached the key rule.
  key.erase(key.find_last_not_of("\n") + 1);
  // The text of the key rule itself; the row that uses it puts the prefix added by
  // RemoveRequestPayloadCheck in front.
  const std::string bad_key = "must be one comment-free Ed25519 public key";

  ExpectPayloadCases({
      {"GRANT_ACCESS", Grant(kRepo, kRealm, "r"), ""},
      {"GRANT_ACCESS", Grant(kRepo, kRealm, "rw"), ""},
      {"GRANT_ACCESS", Grant(kRepo, kRealm, "R"), "GRANT_ACCESS payload.access must be r or rw"},
      {"GRANT_ACCESS", Grant(kRepo, kRealm, "w"), "GRANT_ACCESS payload.access must be r or rw"},
      {"GRANT_ACCESS", Grant("x", kRealm, "r"),
       "GRANT_ACCESS payload.repo_id must be UUID: invalid UUID length: 1"},
      {"GRANT_ACCESS", Grant(kRepo, "", "r"),
       "GRANT_ACCESS payload.recipient_realm_id must be UUID: invalid UUID length: 0"},
      {"GRANT_ACCESS", "[]",
       "GRANT_ACCESS payload: json: cannot unmarshal array into value of type object"},

      {"REVOKE_ACCESS",
       fmt::format(R"({{"repo_id":"{}","recipient_realm_id":"{}"}})", kRepo, kRealm), ""},
      {"REVOKE_ACCESS", Grant(kRepo, kRealm, "r"),
       "REVOKE_ACCESS payload: json: unknown field \"access\""},
      {"REVOKE_ACCESS", fmt::format(R"({{"repo_id":"{}"}})", kRepo),
       "REVOKE_ACCESS payload.recipient_realm_id must be UUID: invalid UUID length: 0"},

      {"LIST_GRANT_RECIPIENTS", "{}", ""},
      {"LIST_GRANT_RECIPIENTS", R"({"repo_id":""})", ""},
      {"LIST_GRANT_RECIPIENTS", R"({"repo_id":"zz"})",
       "LIST_GRANT_RECIPIENTS payload.repo_id must be UUID: invalid UUID length: 2"},

      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"hidden"})", ""},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})", ""},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"Hidden"})",
       "SET_REALM_DIRECTORY_VISIBILITY visibility must be hidden or listed"},

      {"GET_REALM_PUBLIC_BRANDING", "{}", ""},
      {"GET_REALM_PUBLIC_BRANDING", R"({"branding":{}})",
       "GET_REALM_PUBLIC_BRANDING payload: json: unknown field \"branding\""},

      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#1A2B3C"}})", ""},
      {"SET_REALM_PUBLIC_BRANDING",
       fmt::format(R"({{"branding":{{"leading_color":"#FF6A00","logo_media_type":"image/png",)"
                   R"("logo_base64":"{}"}}}})",
                   kPng),
       ""},
      // Normalisation fills in the default colour, so {} is not canonical.
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{}})",
       "SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical"},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#1a2b3c"}})",
       "SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical"},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"red"}})",
       "SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical"},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_colour":"#1A2B3C"}})",
       "SET_REALM_PUBLIC_BRANDING payload: json: unknown field \"leading_colour\""},

      {"CLAIM_REALM_ALIAS", R"({"alias":"Acme-Corp"})", ""},
      {"CLAIM_REALM_ALIAS", R"({"alias":"a"})",
       "CLAIM_REALM_ALIAS alias: alias must contain 3 to 32 characters"},
      {"CLAIM_REALM_ALIAS", R"({"alias":"-acme"})",
       "CLAIM_REALM_ALIAS alias: alias must start and end with a letter or digit"},

      {"RESOLVE_OWNER_LABELS", OwnerIds(1), ""},
      {"RESOLVE_OWNER_LABELS", OwnerIds(128), ""},
      {"RESOLVE_OWNER_LABELS", OwnerIds(129), "RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs"},
      {"RESOLVE_OWNER_LABELS", OwnerIds(0), "RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs"},
      {"RESOLVE_OWNER_LABELS", fmt::format(R"({{"owner_ids":["{}","{}"]}})", kRealm, kRealm),
       "RESOLVE_OWNER_LABELS contains duplicate owner ID"},
      {"RESOLVE_OWNER_LABELS",
       R"({"owner_ids":["5d1c7e2a-9b3f-4c8d-a6e1-0f2b4d6c8e1a","5D1C7E2A-9B3F-4C8D-A6E1-0F2B4D6C8E1A"]})",
       ""},
      {"RESOLVE_OWNER_LABELS", fmt::format(R"({{"owner_ids":["{}","no"]}})", kRealm),
       "RESOLVE_OWNER_LABELS owner_id must be UUID: invalid UUID length: 2"},

      {"REALM_REMOVE_REQUEST",
       fmt::format(R"({{"notification_email":" a@b.pl ","erasure_requested":false,)"
                   R"("recovery_public_key":"{}"}})",
                   key),
       ""},
      {"REALM_REMOVE_REQUEST",
       fmt::format(R"({{"notification_email":"a b@c.pl","erasure_requested":true,)"
                   R"("recovery_public_key":"{}"}})",
                   key),
       "REALM_REMOVE_REQUEST notification_email: must be a plain mailbox address"},
      {"REALM_REMOVE_REQUEST", R"({"notification_email":"a@b.pl","erasure_requested":true})",
       "REALM_REMOVE_REQUEST recovery_public_key: " + bad_key},

      {"REALM_REMOVE_CONFIRM", R"({"otp":" ABCDEFGH2345 "})", ""},
      {"REALM_REMOVE_CONFIRM", R"({"otp":"abcdefgh2345"})", "REALM_REMOVE_CONFIRM otp is invalid"},
      {"REALM_REMOVE_CONFIRM", R"({"otp":""})", "REALM_REMOVE_CONFIRM otp is invalid"},
  });
}

// Covers the answer side, where the rules are not the same as for requests: no owner labels at all
// is a valid answer although no owner ids is not a valid request, and grant results must pair
// state with access.
TEST(RealmResults, WalkEachRule) {
  // The 1024 here and in the loop is the value of kMaxGrantRecipients written out, so raising that
  // limit means changing both numbers.
  std::vector<std::string> many(1024);
  for (int i = 0; i < 1024; ++i) {
    // The entries share the alias "realm-x" and differ in realm id, so this list also shows that
    // aliases may repeat.
    many[i] = Recipient(fmt::format("00000000-0000-4000-8000-{:012d}", i), "realm-x", "", "");
  }
  // A copy, because the list of exactly 1024 is itself a row that must be accepted.
  std::vector<std::string> too_many = many;
  // The 1025th entry has a valid id that none of the others uses, so the size is the sole reason
  // for refusal.
  too_many.push_back(Recipient(kRealm, "extra", "", ""));

  // The order of rules decides several expected errors. In the REALM_REMOVE_CONFIRM rows, "nope"
  // fails in the manifest rule, while kRealm2 is a valid UUID and so reaches the comparison with
  // testing::kOperationId. The row with state "pending" has a good manifest and fails on the
  // state. For REVOKE_ACCESS the "r" with "revoked" row breaks the access half of its condition;
  // for GRANT_ACCESS the same pair breaks the state half. An empty body is refused in decoding,
  // before the branding is looked at.
  ExpectResultCases({
      {"GRANT_ACCESS",
       R"({"repo_id":")" + std::string(kRepo) + R"(","recipient_realm_id":")" + kRealm +
           R"(","access":"rw","state":"active"})",
       ""},
      {"GRANT_ACCESS",
       fmt::format(R"({{"repo_id":"{}","recipient_realm_id":"{}","state":"active"}})", kRepo,
                   kRealm),
       "GRANT_ACCESS result is invalid"},
      {"GRANT_ACCESS",
       fmt::format(R"({{"repo_id":"{}","recipient_realm_id":"{}","access":"r","state":"revoked"}})",
                   kRepo, kRealm),
       "GRANT_ACCESS result is invalid"},
      {"REVOKE_ACCESS",
       fmt::format(R"({{"repo_id":"{}","recipient_realm_id":"{}","state":"revoked"}})", kRepo,
                   kRealm),
       ""},
      {"REVOKE_ACCESS",
       fmt::format(R"({{"repo_id":"{}","recipient_realm_id":"{}","access":"r","state":"revoked"}})",
                   kRepo, kRealm),
       "REVOKE_ACCESS result is invalid"},
      // Both grant types share one prefix.
      {"REVOKE_ACCESS", R"({"repo_id":1})",
       "realm grant result: json: cannot unmarshal number into field repo_id of type string"},
      {"GRANT_ACCESS", R"({"repo_id":"x"})",
       "realm grant result.repo_id must be UUID: invalid UUID length: 1"},

      {"LIST_GRANT_RECIPIENTS", R"({"recipients":[]})", ""},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient(kRealm, "acme", "", "")}), ""},
      {"LIST_GRANT_RECIPIENTS",
       Recipients(
           {Recipient(kRealm, "acme", "rw", "active"), Recipient(kRealm2, "beta", "", "revoked")}),
       ""},
      {"LIST_GRANT_RECIPIENTS", Recipients(many), ""},
      {"LIST_GRANT_RECIPIENTS", Recipients(too_many), "LIST_GRANT_RECIPIENTS result is too large"},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient("r", "acme", "", "")}),
       "LIST_GRANT_RECIPIENTS result.realm_id must be UUID: invalid UUID length: 1"},
      {"LIST_GRANT_RECIPIENTS",
       Recipients({Recipient(kRealm, "acme", "", ""), Recipient(kRealm, "beta", "", "")}),
       "LIST_GRANT_RECIPIENTS result contains duplicate realm"},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient(kRealm, "a!b", "", "")}),
       "LIST_GRANT_RECIPIENTS alias: alias may contain only letters, digits, '.', '_' and '-'"},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient(kRealm, "acme", "r", "")}),
       "LIST_GRANT_RECIPIENTS ungranted recipient has access"},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient(kRealm, "acme", "", "pending")}),
       "LIST_GRANT_RECIPIENTS result has invalid grant state"},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient(kRealm, "acme", "w", "active")}),
       "LIST_GRANT_RECIPIENTS active grant has invalid access"},
      {"LIST_GRANT_RECIPIENTS", Recipients({Recipient(kRealm, "acme", "r", "revoked")}),
       "LIST_GRANT_RECIPIENTS revoked grant has access"},

      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})", ""},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":""})",
       "SET_REALM_DIRECTORY_VISIBILITY result is invalid"},

      {"GET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#FF6A00"}})", ""},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{}})",
       "REALM_PUBLIC_BRANDING result is invalid or non-canonical"},
      {"GET_REALM_PUBLIC_BRANDING", "", "REALM_PUBLIC_BRANDING result: payload is required"},

      {"CLAIM_REALM_ALIAS", R"({"alias":"acme"})", ""},
      {"CLAIM_REALM_ALIAS", R"({"alias":"ac"})",
       "CLAIM_REALM_ALIAS result alias: alias must contain 3 to 32 characters"},

      {"RESOLVE_OWNER_LABELS", R"({"labels":{}})", ""},
      {"RESOLVE_OWNER_LABELS", Labels(128), ""},
      {"RESOLVE_OWNER_LABELS", Labels(129), "RESOLVE_OWNER_LABELS result contains too many labels"},
      {"RESOLVE_OWNER_LABELS", R"({"labels":{"owner":"acme"}})",
       "RESOLVE_OWNER_LABELS result owner_id must be UUID: invalid UUID length: 5"},
      {"RESOLVE_OWNER_LABELS", fmt::format(R"({{"labels":{{"{}":"-x-"}}}})", kRealm),
       "RESOLVE_OWNER_LABELS result label: alias must start and end with a letter or digit"},

      {"REALM_REMOVE_REQUEST",
       R"({"expires_at":"2024-05-02T10:00:00Z","active_client_count":2,"owned_repository_count":1,)"
       R"("foreign_grant_count":0,"admin_contact":"admin@example.org"})",
       ""},
      {"REALM_REMOVE_REQUEST",
       R"({"expires_at":"soon","active_client_count":2,"owned_repository_count":1,)"
       R"("foreign_grant_count":0,"admin_contact":"admin@example.org"})",
       "invalid REALM_REMOVE_REQUEST expiry: parsing time \"soon\" as RFC 3339: cannot parse"},
      {"REALM_REMOVE_REQUEST",
       R"({"expires_at":"2024-05-02T10:00:00Z","active_client_count":2,"owned_repository_count":1,)"
       R"("foreign_grant_count":-1,"admin_contact":"admin@example.org"})",
       "REALM_REMOVE_REQUEST result counts cannot be negative"},
      {"REALM_REMOVE_REQUEST",
       R"({"expires_at":"2024-05-02T10:00:00Z","active_client_count":2,"owned_repository_count":1,)"
       R"("foreign_grant_count":0,"admin_contact":"Admin <admin@example.org>"})",
       "REALM_REMOVE_REQUEST admin contact is invalid"},

      {"REALM_REMOVE_CONFIRM", Confirm(testing::kOperationId), ""},
      // The manifest of the earlier request belongs to that request's operation.
      {"REALM_REMOVE_CONFIRM", Confirm(kRealm2),
       "REALM_REMOVE_CONFIRM manifest belongs to another operation"},
      // Compared exactly: the same UUID in capitals is another text.
      {"REALM_REMOVE_CONFIRM", Confirm("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       "REALM_REMOVE_CONFIRM manifest belongs to another operation"},
      {"REALM_REMOVE_CONFIRM", Confirm(testing::kOperationId, "pending"),
       "REALM_REMOVE_CONFIRM result state is invalid"},
      {"REALM_REMOVE_CONFIRM", Confirm("nope"),
       "REALM_REMOVE_CONFIRM recovery manifest: operation_id must be UUID: invalid UUID length: 4"},
      {"REALM_REMOVE_CONFIRM", Confirm(testing::kOperationId, "completed", "nobody"),
       "REALM_REMOVE_CONFIRM admin contact is invalid"},
  });
}

}  // namespace
}  // namespace torvex::control::v1
