/*
 * Holds the error catalogue to fixed expectations: its order, codes, keys and counts, and the
 * exact content of selected entries. The Catalog tests walk Specs() as a whole, the CatalogIndex
 * tests check ByKey and SpecFor against that table, and the CatalogPublished tests compare
 * looked-up entries with literal copies. The expected numbers hang together: 205 is the length of
 * kOrder and also the sum of the severity, hint and domain counts. Adding or removing an entry
 * therefore means updating several tests together. The tests share only constant data, so they can
 * run in any order.
 */
#include "pkg/errcat/catalog.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace torvex::errcat {
namespace {

// Every code and key in catalogue order, as published to clients.
const std::vector<std::string> kOrder = {
    "COMMIT-3113 commit.foreign_placeholder_wait",
    "LOCK-2201 lock_release.unavailable",
    "LOCK-2202 lock_release.inspection_failed",
    "LOCK-2203 lock_release.stale",
    "LOCK-2204 lock_release.request_failed",
    "LOCK-2205 lock_release.not_pending",
    "LOCK-2206 lock_release.decision_failed",
    "LOCK-2101 passport.replacement_denied",
    "LOCK-2102 passport.replacement_stale",
    "LOCK-2103 passport.replacement_uncertain",
    "LOCK-2107 passport.preparation_aborted",
    "LOCK-2104 passport.replacement_unavailable",
    "LOCK-2105 passport.replacement_request_conflict",
    "LOCK-2106 passport.path_owner_unavailable",
    "NET-4007 net.unreachable",
    "NET-4008 net.connection_dropped",
    "AUTH-4102 auth.failed",
    "AUTH-4103 auth.session_ended",
    "LOCK-2001 lock.held_by_other",
    "LOCK-2001 lock.operation_failed",
    "LOCK-2002 lock.invalid_path",
    "LOCK-2003 lock.not_published",
    "COMMIT-3101 commit.outdated",
    "COMMIT-3102 commit.not_versioned",
    "COMMIT-3100 commit.failed",
    "STORAGE-3001 commit.server_storage_held",
    "COMMIT-3100 commit.recovery_held",
    "COMMIT-3100 commit.recovery_resolved",
    "COMMIT-3100 commit.recovery_refused",
    "COMMIT-3100 commit.recovery_unavailable",
    "RECON-3002 recon.conflict",
    "POLICY-2201 policy.deferred",
    "SYNC-2001 sync.working_copy_busy",
    "SYNC-2025 sync.download_integrity_held",
    "FILE-3001 repo.file_delete_failed",
    "SYNC-0000 sync.unknown",
    "PROTO-0003 proto.unknown_command",
    "PROTO-0004 proto.missing_repo_id",
    "PROTO-0005 proto.repo_not_found",
    "PROTO-0001 proto.parse_error",
    "PROTO-0001 proto.invalid_envelope",
    "PROTO-0001 proto.invalid_payload",
    "PROTO-0001 proto.missing_repo_id",
    "PROTO-0001 proto.repo_not_found",
    "MSG-0001 messages.catalog_unavailable",
    "RECOVERY-0001 recovery.unavailable",
    "RECOVERY-1001 recovery.download_failed",
    "REALM-0001 realm.alias_unavailable",
    "REALM-0001 realm.remove_unavailable",
    "REALM-0002 realm.not_activated",
    "REALM-1001 realm.alias_rejected",
    "REALM-1001 realm.remove_begin_failed",
    "REALM-1002 realm.remove_confirm_failed",
    "REALM-2001 realm.alias_required",
    "SERVER-0001 server.detach_unavailable",
    "SERVER-0003 server.session_timeout_unavailable",
    "SERVER-1002 server.session_timeout_invalid",
    "SERVER-1003 server.session_timeout_failed",
    "SERVER-0002 server.not_activated",
    "SERVER-1001 server.detach_failed",
    "SERVER-0001 server.force_drop_unavailable",
    "SERVER-1005 server.force_drop_failed",
    "LOCK-2101 reservation.list_failed",
    "LOCK-2102 reservation.invalid_path",
    "LOCK-2103 reservation.release_failed",
    "LOCK-2104 reservation.projection_stale",
    "LOCK-2105 reservation.projection_corrupt",
    "LOCK-2106 reservation.projection_write_failed",
    "GRANT-0001 realm.grants_unavailable",
    "GRANT-1001 realm.grant_recipients_unavailable",
    "GRANT-1002 realm.grant_rejected",
    "GRANT-1003 realm.visibility_rejected",
    "GRANT-2001 realm.grants_forbidden",
    "BRANDING-0001 realm.branding_unavailable",
    "BRANDING-1001 realm.branding_rejected",
    "BRANDING-2001 realm.branding_forbidden",
    "POLICY-0001 repo.editing_policy_unavailable",
    "POLICY-2001 repo.editing_policy_forbidden",
    "POLICY-2002 repo.editing_policy_failed",
    "SHARE-0001 public_share.unavailable",
    "SHARE-0002 public_share.list_all_unavailable",
    "SHARE-1001 public_share.list_failed",
    "SHARE-1002 public_share.rejected",
    "SHARE-1003 public_share.request_too_large",
    "SHARE-1004 public_share.result_too_large",
    "SHARE-2001 public_share.forbidden",
    "UPLOAD-0001 upload_channel.unavailable",
    "UPLOAD-1001 upload_channel.list_failed",
    "UPLOAD-1002 upload_channel.rejected",
    "UPLOAD-2001 upload_channel.forbidden",
    "HISTORY-0001 history.unavailable",
    "HISTORY-1001 history.read_failed",
    "HISTORY-2001 history.forbidden",
    "HISTORY-2002 history.snapshot_unknown",
    "HISTORY-2003 history.invalid_request",
    "HISTORY-2004 history.path_absent",
    "HISTORY-2005 history.destination_refused",
    "HISTORY-2006 history.insufficient_space",
    "HISTORY-2007 history.operation_unknown",
    "HISTORY-2008 history.operation_state",
    "HEAD-0001 head.unavailable",
    "HEAD-2001 head.forbidden",
    "HEAD-2002 head.bad_path",
    "HEAD-2003 head.list_failed",
    "HEAD-2004 head.cat_failed",
    "HEAD-2005 head.anchor_required",
    "HEAD-2006 head.materialize_failed",
    "HEAD-2007 head.fill_failed",
    "HEAD-2008 head.copy_not_running",
    "HEAD-2009 head.anchor_unavailable",
    "HEAD-2010 head.anchor_attached",
    "HEAD-2011 head.anchor_refused",
    "HEAD-2013 head.anchor_under_provider",
    "HEAD-2014 head.release_unavailable",
    "HEAD-2015 head.release_refused",
    "HEAD-2016 head.release_pending",
    "HEAD-2017 head.folder_changed",
    "HEAD-2018 head.folder_busy",
    "HEAD-2019 head.folder_recovery_required",
    "HEAD-2020 head.folder_unavailable",
    "HEAD-2021 head.folder_wait_timeout",
    "HEAD-2022 head.folder_permission",
    "HEAD-2023 head.folder_path_missing",
    "HEAD-2024 head.release_queue_full",
    "HEAD-2025 head.release_queue_interrupted",
    "HEAD-2024 head.move_read_only",
    "HEAD-2025 head.move_refused",
    "HEAD-2026 head.anchor_busy",
    "HEAD-2027 head.anchor_wait_timeout",
    "HEAD-2012 head.partial_is_anchor",
    "SHOUT-1001 shout.nothing_to_publish",
    "SHOUT-1001 shout.invalid_comment",
    "SHOUT-1002 shout.read_only",
    "SHOUT-1003 shout.publish_failed",
    "INTENT-1001 intent.resolution_refused",
    "INTENT-1002 intent.ambiguous",
    "SYNC-1001 sync.paused",
    "SYNC-1002 sync.pause_persist_failed",
    "SHOUT-1006 shout.draft_expired",
    "SERVER-1004 server.action_unreachable",
    "SHOUT-1004 shout.list_failed",
    "SHOUT-1005 shout.ack_failed",
    "SYSTEM-0001 system.lifecycle_unavailable",
    "SYSTEM-0002 system.quiescing",
    "REPO-0001 repo.lifecycle_unavailable",
    "REPO-2001 repo.create_forbidden",
    "REPO-2002 repo.invalid_local_intent",
    "REPO-2003 repo.already_attached",
    "REPO-2004 repo.not_attachable",
    "REPO-2005 repo.attachment_approval_failed",
    "REPO-2006 repo.not_attached",
    "REPO-2007 repo.relocation_failed",
    "REPO-2008 repo.lifecycle_operation_not_found",
    "REPO-2010 repo.detach_required_forbidden",
    "REPO-2010 repo.locate_failed",
    "REPO-2011 repo.delete_forbidden",
    "REPO-2012 repo.detach_failed",
    "REPO-2024 repo.delete_failed",
    "REPO-2025 repo.delete_busy",
    "REPO-2026 repo.delete_state_changed",
    "REPO-2027 repo.delete_canceled",
    "REPO-2013 repo.local_cleanup_pending",
    "REPO-2013 repo.load_dump_forbidden",
    "REPO-2014 repo.load_dump_failed",
    "REPO-2015 repo.lifecycle_repair_forbidden",
    "REPO-2010 repo.locate_not_working_copy",
    "REPO-2010 repo.locate_other_repository",
    "REPO-2010 repo.locate_no_identity",
    "REPO-2010 repo.locate_overlaps",
    "REPO-2016 repo.lifecycle_repair_failed",
    "REPO-2017 repo.recovery_dismiss_unavailable",
    "REPO-2018 repo.recovery_dismiss_failed",
    "REPO-2019 repo.rename_name_unportable",
    "REPO-2020 repo.rename_target_exists",
    "REPO-2021 repo.rename_blocked_in_use",
    "REPO-2022 repo.initial_content_unavailable",
    "REPO-2023 repo.local_volume_root",
    "REPO-3001 repo.activity_unavailable",
    "MOBILE-0001 mobile_pairing.unavailable",
    "MOBILE-1001 mobile_pairing.server_not_activated",
    "MOBILE-1002 mobile_pairing.begin_failed",
    "MOBILE-2001 mobile.op.not_on_server",
    "MOBILE-2002 mobile.tree.not_ingested",
    "MOBILE-2003 mobile.tree.not_a_pack",
    "MOBILE-2005 mobile.storage.full",
    "MOBILE-2006 mobile.operation.uncertain",
    "MOBILE-2004 mobile.tree.payload_corrupt",
    "VADIR-1001 vadir.operation_failed",
    "VADIR-2001 vadir.path_busy",
    "VADIR-2002 vadir.access_denied",
    "VADIR-2003 vadir.offset_conflict",
    "VADIR-2004 vadir.digest_mismatch",
    "VADIR-2005 vadir.insufficient_space",
    "ACTIVATION-0001 activation.unavailable",
    "ACTIVATION-1001 activation.begin_failed",
    "ACTIVATION-1002 activation.finish_failed",
    "ACTIVATION-1003 activation.pending_failed",
    "ACTIVATION-1004 activation.resume_failed",
    "UPDATE-0001 update.unavailable",
    "UPDATE-1001 update.status_failed",
    "UPDATE-1002 update.plan_failed",
    "UPDATE-1003 update.apply_failed",
    "REPO-2014 repo.attach_target_not_empty",
    "REPO-2013 repo.detach_unpublished_changes",
    "UPDATE-1004 update.downloading",
};

// Compares the table with kOrder position by position, joining code and key with one space. The
// order is not numeric: LOCK-2107 stands between LOCK-2103 and LOCK-2104. It matters to lookups
// too, because ByKey gives the first of two entries with one key, so moving an entry can change
// what a caller gets.
TEST(Catalog, HasEveryCodeAndKeyInOrder) {
  const std::vector<Spec>& specs = Specs();
  // Both sizes are asserted, not just expected, because the loop runs to the length of specs and
  // indexes kOrder with the same number; with a shorter kOrder it would read past the end. A new
  // entry needs its line in kOrder and both numbers raised.
  ASSERT_EQ(specs.size(), 205u);
  ASSERT_EQ(kOrder.size(), 205u);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].Code + " " + specs[i].Key, kOrder[i]) << "entry " << i;
  }
}

// Each entry adds one to both maps, so either side must come to 205: 169 + 30 + 6 for the
// severities and 81 + 52 + 40 + 17 + 12 + 3 for the hints. Giving one entry another hint shifts
// two of these numbers.
TEST(Catalog, CountsPerSeverityAndHint) {
  std::map<std::string, int> severities, hints;
  for (const Spec& s : Specs()) {
    // Indexing a missing key creates it at zero, so a severity or hint with an unexpected spelling
    // becomes an additional map key and fails the comparison below instead of being passed over.
    ++severities[s.Severity];
    ++hints[s.Hint];
  }
  EXPECT_EQ(severities, (std::map<std::string, int>{{"ERROR", 169}, {"WARN", 30}, {"INFO", 6}}));
  EXPECT_EQ(hints, (std::map<std::string, int>{{"REQUIRE_ACTION", 81},
                                               {"NONE", 52},
                                               {"RETRY", 40},
                                               {"RETRY_LOCAL", 17},
                                               {"RETRY_BACKOFF", 12},
                                               {"ADMIN_ONLY", 3}}));
}

// Checks how many entries each domain has and in which order the domains first occur. Entries of
// one domain need not be adjacent: POLICY begins with policy.deferred and gets its other three
// much later, from the repo.editing_policy entries, yet counts 4 at its first position.
TEST(Catalog, DomainsInOrderOfFirstAppearance) {
  // A vector keeps the order of first appearance. A map would sort the domains by name, and the
  // order could no longer be checked.
  std::vector<std::pair<std::string, int>> domains;
  for (const Spec& s : Specs()) {
    // Takes the part before the first dash, so LOCK-2107 gives LOCK. In a code without a dash,
    // find returns npos and the entire code would count as a domain, which `want` does not list.
    std::string domain = s.Code.substr(0, s.Code.find('-'));
    auto it = std::find_if(domains.begin(), domains.end(),
                           [&](const auto& d) { return d.first == domain; });
    if (it == domains.end()) {
      domains.emplace_back(domain, 1);
    } else {
      ++it->second;
    }
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"COMMIT", 8},   {"LOCK", 23},      {"NET", 2},    {"AUTH", 2},     {"STORAGE", 1},
      {"RECON", 1},    {"POLICY", 4},     {"SYNC", 5},   {"FILE", 1},     {"PROTO", 8},
      {"MSG", 1},      {"RECOVERY", 2},   {"REALM", 7},  {"SERVER", 9},   {"GRANT", 5},
      {"BRANDING", 3}, {"SHARE", 7},      {"UPLOAD", 4}, {"HISTORY", 10}, {"HEAD", 30},
      {"SHOUT", 7},    {"INTENT", 2},     {"SYSTEM", 2}, {"REPO", 36},    {"MOBILE", 9},
      {"VADIR", 6},    {"ACTIVATION", 5}, {"UPDATE", 5}};
  EXPECT_EQ(domains, want);
}

// Counts the entries that declare at least one field and the fields called detail, and collects
// the distinct field names of the table. As no name may repeat inside an entry, detail occurs at
// most once in each, so 35 of the 43 entries carry it and the other 8 have only different fields,
// such as the offset of vadir.offset_conflict.
TEST(Catalog, DeclaredFields) {
  int with_fields = 0;
  int details = 0;
  std::set<std::string> names;
  for (const Spec& s : Specs()) {
    if (!s.Fields.empty()) ++with_fields;
    // Made anew for each entry, since a name may recur in other entries but not within one. The
    // insert below reports false for a name already present, which fails the check, while `names`
    // gathers across the whole table.
    std::set<std::string> own;
    for (const Field& f : s.Fields) {
      EXPECT_TRUE(own.insert(f.Name).second) << s.Key << " repeats " << f.Name;
      names.insert(f.Name);
      // The name detail is tied to one kind: a detail field declared as text would still be
      // counted but would fail here. The kinds of other names are checked only for being known
      // ones, in EveryEntryIsWellFormed.
      if (f.Name == "detail") {
        ++details;
        EXPECT_EQ(f.Kind, "diagnostic") << s.Key;
      }
    }
  }
  EXPECT_EQ(with_fields, 43);
  EXPECT_EQ(details, 35);
  EXPECT_EQ(names,
            (std::set<std::string>{"detail", "path", "server_id", "repo_id", "holder", "until",
                                   "provider", "queue_position", "offset", "available_bytes",
                                   "required_bytes", "downloaded_bytes", "total_bytes"}));
}

// Checks the form of each entry on its own, so a new entry is covered without being named here.
// The allowed values are written out as literals, not taken from the header's constants, so a
// change to a constant's text cannot alter both sides at once. A new severity, hint or kind has to
// be added to these sets.
TEST(Catalog, EveryEntryIsWellFormed) {
  const std::set<std::string> severities = {"ERROR", "WARN", "INFO"};
  const std::set<std::string> hints = {"REQUIRE_ACTION", "NONE",          "RETRY",
                                       "RETRY_LOCAL",    "RETRY_BACKOFF", "ADMIN_ONLY"};
  const std::set<std::string> kinds = {"diagnostic", "identifier", "bytes",    "path",
                                       "text",       "number",     "timestamp"};
  // FullMatch must cover the entire string, so the patterns need no anchors: LOCK-2107 passes,
  // while LOCK-210 and lock-2107 fail.
  const RE2 code_pattern("[A-Z]+-[0-9]{4}");
  // At least one dot is required, and the parts hold only lower-case letters and underscores. So
  // mobile.tree.not_a_pack passes with three parts, while a bare word or a key with a digit fails.
  const RE2 key_pattern("[a-z_]+(\\.[a-z_]+)+");
  for (const Spec& s : Specs()) {
    EXPECT_TRUE(RE2::FullMatch(s.Code, code_pattern)) << s.Code;
    EXPECT_TRUE(RE2::FullMatch(s.Key, key_pattern)) << s.Key;
    EXPECT_TRUE(severities.count(s.Severity)) << s.Key << " " << s.Severity;
    EXPECT_TRUE(hints.count(s.Hint)) << s.Key << " " << s.Hint;
    for (const Field& f : s.Fields) EXPECT_TRUE(kinds.count(f.Kind)) << s.Key << " " << f.Kind;
    EXPECT_FALSE(s.Diagnostic.empty()) << s.Key;
  }
}

// Records which codes and keys occur more than once. A code does not identify an entry: REPO-2010
// stands for six, among them repo.locate_failed and repo.locate_overlaps, so a lookup needs the
// key. Keys are nearly unique; the two doubled ones each occur once under a PROTO code of their
// own and once under PROTO-0001.
TEST(Catalog, SharedCodesAndDoubledKeys) {
  std::map<std::string, int> per_code, per_key;
  for (const Spec& s : Specs()) {
    ++per_code[s.Code];
    ++per_key[s.Key];
  }
  // Only counts above one are kept, so a new duplicate shows up as an additional pair and a
  // removed one as a missing pair. The numbers are total uses: 2 means one repetition.
  std::map<std::string, int> shared_codes, doubled_keys;
  for (const auto& [code, n] : per_code) {
    if (n > 1) shared_codes[code] = n;
  }
  for (const auto& [key, n] : per_key) {
    if (n > 1) doubled_keys[key] = n;
  }
  EXPECT_EQ(shared_codes, (std::map<std::string, int>{{"LOCK-2101", 2},
                                                      {"LOCK-2102", 2},
                                                      {"LOCK-2103", 2},
                                                      {"LOCK-2104", 2},
                                                      {"LOCK-2105", 2},
                                                      {"LOCK-2106", 2},
                                                      {"LOCK-2001", 2},
                                                      {"COMMIT-3100", 5},
                                                      {"PROTO-0001", 5},
                                                      {"REALM-0001", 2},
                                                      {"REALM-1001", 2},
                                                      {"SERVER-0001", 2},
                                                      {"HEAD-2024", 2},
                                                      {"HEAD-2025", 2},
                                                      {"SHOUT-1001", 2},
                                                      {"REPO-2010", 6},
                                                      {"REPO-2013", 3},
                                                      {"REPO-2014", 2}}));
  EXPECT_EQ(doubled_keys, (std::map<std::string, int>{{"proto.missing_repo_id", 2},
                                                      {"proto.repo_not_found", 2}}));
}

// A doubled key must resolve to its earlier entry. The key proto.missing_repo_id comes first with
// PROTO-0004 and again with PROTO-0001, so an index that let later entries overwrite earlier ones
// would give PROTO-0001 and fail.
TEST(CatalogIndex, FirstEntryOfDoubledKeyWins) {
  const std::vector<Spec>& specs = Specs();
  for (const auto& [key, code] : std::vector<std::pair<std::string, std::string>>{
           {"proto.missing_repo_id", "PROTO-0004"}, {"proto.repo_not_found", "PROTO-0005"}}) {
    const Spec* found = ByKey(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->Code, code);
    // The very entry of the table, not a later one with equal content.
    auto first = std::find_if(specs.begin(), specs.end(),
                              [&key = key](const Spec& s) { return s.Key == key; });
    // This holds only if ByKey points into the very vector that Specs() returns; an index that
    // kept its own copies of the entries would fail even with the right code.
    EXPECT_EQ(found, &*first);
    // SpecFor has to pick the same entry as ByKey, although it hands it out by value.
    EXPECT_EQ(SpecFor(key).Code, code);
  }
}

// Looks up each key of the table and compares the keys only. Comparing whole entries would fail at
// the second proto.missing_repo_id, where the lookup gives the earlier entry with its different
// code.
TEST(CatalogIndex, EveryKeyFindsItsEntry) {
  for (const Spec& s : Specs()) {
    const Spec* found = ByKey(s.Key);
    // Ends the test before `found` is dereferenced if a key cannot be looked up.
    ASSERT_NE(found, nullptr) << s.Key;
    EXPECT_EQ(found->Key, s.Key);
  }
}

// A key has to match exactly and in full. Several of the strings are near misses of auth.failed:
// upper case, a trailing space, its first part alone, and its code AUTH-4102 in place of the key.
// ByKey answers with nullptr, which its callers must test for, while SpecFor gives an entry whose
// members can be read but are empty.
TEST(CatalogIndex, UnknownKeyGivesEmptyEntry) {
  for (const char* key : {"no.such_key", "", "AUTH.FAILED", "auth.failed ", "auth", "AUTH-4102"}) {
    EXPECT_EQ(ByKey(key), nullptr) << key;
    const Spec spec = SpecFor(key);
    EXPECT_EQ(spec, Spec{}) << key;
    // Equality with Spec{} would still hold if the members of Spec were given non-empty defaults,
    // so each member is also checked to be empty.
    EXPECT_TRUE(spec.Code.empty() && spec.Key.empty() && spec.Severity.empty() &&
                spec.Hint.empty() && spec.Fields.empty() && spec.Diagnostic.empty());
  }
}

// The entries that server code and the client look up, exactly as published.
const std::vector<Spec> kPublished = {
    {"LOCK-2101",
     "passport.replacement_denied",
     "WARN",
     "REQUIRE_ACTION",
     {},
     "Passport replacement is not authorized"},
    {"LOCK-2102",
     "passport.replacement_stale",
     "WARN",
     "RETRY_LOCAL",
     {},
     "Observed reservation is no longer current"},
    {"LOCK-2103",
     "passport.replacement_uncertain",
     "ERROR",
     "REQUIRE_ACTION",
     {},
     "Passport replacement outcome is uncertain; reconcile before continuing"},
    {"LOCK-2107",
     "passport.preparation_aborted",
     "WARN",
     "RETRY_LOCAL",
     {},
     "Interrupted passport preparation was durably closed without granting a new lock"},
    {"LOCK-2104",
     "passport.replacement_unavailable",
     "ERROR",
     "RETRY_BACKOFF",
     {},
     "Passport replacement service is unavailable"},
    {"LOCK-2105",
     "passport.replacement_request_conflict",
     "ERROR",
     "REQUIRE_ACTION",
     {},
     "Passport operation is bound to another request"},
    {"LOCK-2106",
     "passport.path_owner_unavailable",
     "WARN",
     "RETRY_BACKOFF",
     {},
     "Authoritative path ownership is unavailable"},
    {"NET-4007",
     "net.unreachable",
     "WARN",
     "RETRY_BACKOFF",
     {},
     "Network unreachable \u2014 retrying with backoff"},
    {"NET-4008",
     "net.connection_dropped",
     "WARN",
     "RETRY_BACKOFF",
     {},
     "Connection dropped mid-operation (SSH keepalive timeout)"},
    {"AUTH-4102",
     "auth.failed",
     "ERROR",
     "ADMIN_ONLY",
     {},
     "Authentication failed \u2014 check credentials"},
    {"LOCK-2001",
     "lock.operation_failed",
     "ERROR",
     "REQUIRE_ACTION",
     {{"detail", "diagnostic"}},
     "Lock operation failed"},
    {"COMMIT-3102",
     "commit.not_versioned",
     "WARN",
     "RETRY_LOCAL",
     {},
     "Path not under version control"},
    {"COMMIT-3100",
     "commit.failed",
     "ERROR",
     "RETRY_LOCAL",
     {{"detail", "diagnostic"}},
     "Commit failed"},
    {"SYNC-2001",
     "sync.working_copy_busy",
     "WARN",
     "RETRY_LOCAL",
     {},
     "Working copy is busy in another local process"},
    {"SYNC-0000", "sync.unknown", "ERROR", "RETRY_LOCAL", {}, "Unexpected error"},
    {"VADIR-1001",
     "vadir.operation_failed",
     "ERROR",
     "RETRY_BACKOFF",
     {{"detail", "diagnostic"}},
     "Vadir operation failed"},
    {"VADIR-2001",
     "vadir.path_busy",
     "WARN",
     "RETRY_BACKOFF",
     {{"queue_position", "number"}},
     "Another Vadir generation owns this path"},
    {"VADIR-2002", "vadir.access_denied", "ERROR", "NONE", {}, "Vadir repository access denied"},
    {"VADIR-2003",
     "vadir.offset_conflict",
     "WARN",
     "RETRY_LOCAL",
     {{"offset", "number"}},
     "Vadir resume offset conflicts with durable state"},
    {"VADIR-2004",
     "vadir.digest_mismatch",
     "ERROR",
     "REQUIRE_ACTION",
     {},
     "Vadir payload size or sha256 mismatch"},
    {"VADIR-2005",
     "vadir.insufficient_space",
     "ERROR",
     "REQUIRE_ACTION",
     {{"available_bytes", "bytes"}, {"required_bytes", "bytes"}},
     "Vadir storage reservation does not fit"},
};

// Compares member by member, not as whole Specs, so that a failure names the member that differs;
// the trace adds the key. The entries are found by key, so their order in kPublished does not
// matter.
TEST(CatalogPublished, EntriesMatchFieldByField) {
  for (const Spec& want : kPublished) {
    SCOPED_TRACE(want.Key);
    // A key that is gone from the table gives the empty entry here, so the comparisons below fail
    // one by one and there is no null pointer to guard against.
    const Spec got = SpecFor(want.Key);
    EXPECT_EQ(got.Code, want.Code);
    EXPECT_EQ(got.Key, want.Key);
    EXPECT_EQ(got.Severity, want.Severity);
    EXPECT_EQ(got.Hint, want.Hint);
    // Vector equality minds the order: vadir.insufficient_space must declare available_bytes
    // before required_bytes, both of kind bytes.
    EXPECT_EQ(got.Fields, want.Fields);
    EXPECT_EQ(got.Diagnostic, want.Diagnostic);
  }
}

// Fixes the wording of diagnostics that contain the system's own name. These four entries are not
// in kPublished, so this is the test that compares their exact text.
TEST(CatalogPublished, DiagnosticsNamingTheSystem) {
  EXPECT_EQ(SpecFor("repo.locate_no_identity").Diagnostic,
            "Chosen folder carries no Torvex identity for this share");
  EXPECT_EQ(SpecFor("repo.locate_overlaps").Diagnostic,
            "Chosen folder overlaps a working copy Torvex already tracks");
  // The escape stands for the em dash U+2014; a catalogue text with a plain hyphen in its place
  // would not match.
  EXPECT_EQ(SpecFor("mobile.op.not_on_server").Diagnostic,
            "Mobile worker exited 70 \u2014 applied torvex-mobile-v1 does not know this operation");
  EXPECT_EQ(SpecFor("mobile.tree.not_a_pack").Diagnostic,
            "UPLOAD_TREE payload is a repository zip, not a Torvex tree pack");
}

}  // namespace
}  // namespace torvex::errcat
