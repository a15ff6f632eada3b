/*
 * Decides whether the JSON result of an operation is acceptable. validateResult picks a record
 * type by operation name, the text is decoded strictly into it, and a check then looks at the
 * values; the record is dropped and only the error goes back. Repository lists, manifests and
 * drawer lists check themselves through Validate, while other records use functions local to this
 * code. Checks stop at the first failure, so their order decides which message a record with
 * several faults gets. Duplicates are found with sets of views into the decoded record, which must
 * stay unchanged while a set is in use.
 */
#include "pkg/mobile/v1/results.hpp"

#include <set>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/envelope.hpp"
#include "pkg/mobile/v1/values.hpp"

namespace torvex::mobile::v1 {
namespace {

constexpr std::size_t kMaxDisplayNameRunes = 80;
constexpr std::size_t kMaxDrawers = 128;
constexpr std::size_t kMaxAssignments = 2048;
// Counted in bytes, which equals characters here because ValidDrawerKey admits only ASCII. Drawer
// names may hold other characters and are counted in runes.
constexpr std::size_t kMaxDrawerIdBytes = 80;
constexpr std::size_t kMaxDrawerNameRunes = 80;

base::Error Fixed(std::string_view text) { return base::Error::New(std::string(text)); }

// Exact, case-sensitive match. An empty value passes only where the list itself contains an empty
// string.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid UTF-8 of at most 80 characters without C0 or C1 controls or DEL.
bool ValidDisplayName(std::string_view name) {
  // Must come first: the loop below relies on well-formed sequences to step from one character to
  // the next.
  if (!base::ValidUtf8(name)) return false;
  std::size_t runes = 0;
  // Counts one per decoded character while pos moves by its length in bytes, so a two-byte letter
  // adds 1 to runes and 2 to pos.
  for (std::size_t pos = 0; pos < name.size(); ++runes) {
    const base::Utf8Rune r = base::DecodeRune(name, pos);
    if (r.code < 0x20 || (r.code >= 0x7F && r.code <= 0x9F)) return false;
    pos += r.size;
  }
  return runes <= kMaxDisplayNameRunes;
}

// Accepts digits of either case, such as #1a2B3c. The short form #FFF fails on its length, and
// that test also keeps front() from being called on an empty view.
bool ValidLeadingColor(std::string_view color) {
  if (color.size() != 7 || color.front() != '#') return false;
  for (char c : color.substr(1)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool ValidDrawerKey(std::string_view id) {
  if (id.empty() || id.size() > kMaxDrawerIdBytes) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

// Not blank and without NUL, CR or LF.
bool ValidLabel(std::string_view text) { return !base::IsBlank(text) && !HasLineBreakOrNul(text); }

// The caller passes one set for the whole list, so an id is compared with those of the entries
// before it. Each message carries the zero-based index.
base::Error CheckRepository(const RepositorySummary& repo, std::size_t i,
                            std::set<std::string_view>& seen) {
  if (base::Error err = requireRepoID(repo.repo_id)) {
    return base::Wrapf(err, "repositories[{}].repo_id: {}", i);
  }
  // insert reports false in `second` when the id is already there, so one lookup both tests and
  // records it.
  if (!seen.insert(repo.repo_id).second) {
    return base::Errorf("repositories[{}].repo_id is duplicated", i);
  }
  if (!ValidLabel(repo.display_name))
    return base::Errorf("repositories[{}].display_name is invalid", i);
  if (!OneOf(repo.access, {"r", "rw"}))
    return base::Errorf("repositories[{}].access must be r or rw", i);
  if (!OneOf(repo.state, {"active", "revoked", "disabled", "initializing"})) {
    return base::Errorf("repositories[{}].state is invalid", i);
  }
  // Unlike access and state, purpose may be empty.
  if (!OneOf(repo.purpose, {"", "upload_shelf", "upload_trash"})) {
    return base::Errorf("repositories[{}].purpose is invalid", i);
  }
  return {};
}

base::Error CheckEntry(const ManifestEntry& entry, std::size_t i,
                       std::set<std::string_view>& seen) {
  // The indexed name is passed in for the message, so the error is returned without another
  // prefix.
  if (base::Error err = validateRelPath(fmt::format("entries[{}].path", i), entry.path, false)) {
    return err;
  }
  // Paths are compared byte by byte, so two that differ only in case count as different entries.
  if (!seen.insert(entry.path).second) {
    return base::Errorf("entries[{}].path {} is duplicated", i, base::quote(entry.path));
  }
  if (!OneOf(entry.kind, {"file", "directory"})) {
    return base::Errorf("entries[{}].kind {} is invalid", i, base::quote(entry.kind));
  }
  if (entry.size < 0) return base::Errorf("entries[{}].size cannot be negative", i);
  if (entry.last_changed_revision < 0) {
    return base::Errorf("entries[{}].last_changed_revision cannot be negative", i);
  }
  // An absent hash is accepted, but one that is there must be complete: an empty text has no colon
  // and is refused as malformed.
  if (entry.content_hash) {
    if (base::Error err = validateContentHash(*entry.content_hash)) {
      return base::Wrapf(err, "entries[{}].content_hash: {}", i);
    }
  }
  return {};
}

base::Error CheckReadObject(const ReadObjectResult& r) {
  if (base::Error err = validateRelPath("path", r.path, false)) return err;
  if (r.size < 0) return Fixed("read result size cannot be negative");
  // The hash is optional, and an empty one ends the check without error.
  if (!r.sha256.empty()) return validateSHA256(r.sha256);
  return {};
}

base::Error CheckUploadObject(const UploadObjectResult& r) {
  if (!OneOf(r.outcome, {kOutcomeCommitted, kOutcomeNameTakenSame, kOutcomeNameTakenDiff,
                         kOutcomePolicyRejected, kOutcomeDestinationGone, kOutcomeAccessRevoked,
                         kOutcomeRepoInactive})) {
    return base::Errorf("invalid upload outcome {}", base::quote(r.outcome));
  }
  // A commit must say where the file went and in which revision, and 1 is the lowest accepted. The
  // other outcomes pass without either.
  if (r.outcome == kOutcomeCommitted && (r.revision < 1 || r.final_path.empty())) {
    return Fixed("committed upload requires revision and final_path");
  }
  // existing_sha256 is looked at only for the two outcomes where the name was taken, and even
  // there it may be empty.
  if ((r.outcome == kOutcomeNameTakenSame || r.outcome == kOutcomeNameTakenDiff) &&
      !r.existing_sha256.empty()) {
    return validateSHA256(r.existing_sha256);
  }
  return {};
}

base::Error CheckUploadTree(const UploadTreeResult& r) {
  if (r.file_count < 0 || r.size < 0) return Fixed("upload tree result counts cannot be negative");
  return {};
}

// Exactly one of two forms is accepted: not_modified without a manifest, or a manifest without
// not_modified. A manifest then has to pass the same checks as one from a directory listing.
base::Error CheckRefresh(const RefreshManifestResult& r) {
  if (r.not_modified) {
    if (r.manifest) return Fixed("not_modified result cannot carry a manifest");
    return {};
  }
  if (!r.manifest) return Fixed("refresh result requires a manifest unless not_modified");
  return r.manifest->Validate();
}

base::Error CheckStatus(const OperationStatusResult& r) {
  if (!OneOf(r.state, {kOpStateUnknown, kOpStateReceiving, kOpStateValidating, kOpStateCommitting,
                       kOpStateCommitted, kOpStateRejected})) {
    return base::Errorf("invalid operation state {}", base::quote(r.state));
  }
  return {};
}

// The choice is made at compile time, and the call to Validate is not compiled for a type that
// lacks it. Such a type passes once it is decoded, so renaming a Validate method would still build
// here but skip its checks.
template <class T>
base::Error CheckRecord(const T& record) {
  if constexpr (requires { record.Validate(); }) {
    return record.Validate();
  } else {
    return {};
  }
}

// Decodes `result` into T, then applies `check`.
template <class T, class Check>
base::Error DecodeAndCheck(std::string_view operation, std::string_view result, Check check) {
  // Lives until the check returns, which keeps the views that the checks collect pointing at live
  // strings.
  T record;
  if (base::Error err = decodeStrict(result, record)) {
    return base::Wrapf(err, "{} result: {}", operation);
  }
  return check(record);
}

}  // namespace

base::Error validateContentHash(std::string_view text) {
  // Splits at the first colon, so anything after it, further colons included, belongs to the
  // digest.
  const std::size_t colon = text.find(':');
  const base::Error malformed = Fixed("content_hash must be <algo>:<hex>");
  if (colon == std::string_view::npos) return malformed;
  const std::string_view algorithm = text.substr(0, colon);
  const std::string_view digest = text.substr(colon + 1);
  // The digest is tested before the algorithm name, so "md5:" is malformed, while "md5:ab" gets as
  // far as the unsupported algorithm error.
  if (digest.empty() || !IsLowerHex(digest)) return malformed;
  if (algorithm == "sha1") {
    // A SHA-1 digest has 20 bytes and a SHA-256 digest 32, at two hex characters each.
    if (digest.size() != 40) return Fixed("sha1 content_hash must be 40 hex characters");
    return {};
  }
  if (algorithm == "sha256") {
    if (digest.size() != 64) return Fixed("sha256 content_hash must be 64 hex characters");
    return {};
  }
  return base::Errorf("unsupported content_hash algorithm {}", base::quote(algorithm));
}

base::Error ListRepositoriesResult::Validate() const {
  if (view_generation <= 0) return Fixed("list repositories view_generation must be positive");
  if (base::Error err = validateUUID("realm_id", realm_id)) return err;
  // The length 4 is given because the literal starts with a NUL. Without it the view would end at
  // once and the search would find nothing.
  if (realm_alias.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string::npos) {
    return Fixed("realm_alias contains invalid characters");
  }
  if (!server_display_name.empty()) {
    // Tested apart from the other name rules to give its own message; a name that trimming would
    // change is refused, not repaired.
    if (base::TrimSpace(server_display_name) != server_display_name) {
      return Fixed("server_display_name has surrounding whitespace");
    }
    if (!ValidDisplayName(server_display_name)) return Fixed("server_display_name is invalid");
  }
  if (!leading_color.empty() && !ValidLeadingColor(leading_color)) {
    return Fixed("leading_color must be #RRGGBB");
  }
  // The time may be absent, but a zero time that is present is an error.
  if (generated_at && generated_at->is_zero()) return Fixed("generated_at is zero");
  // The flag is separate from the count, so an empty list passes as long as it is marked present.
  if (!repositories.present) return Fixed("list repositories result requires repositories");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < repositories.items.size(); ++i) {
    if (base::Error err = CheckRepository(repositories.items[i], i, seen)) return err;
  }
  return {};
}

base::Error Manifest::Validate() const {
  if (schema != kManifestSchema) {
    return base::Errorf("unsupported manifest schema {}", base::quote(schema));
  }
  if (base::Error err = requireRepoID(repo_id)) return err;
  if (view_generation <= 0) return Fixed("manifest view_generation must be positive");
  // Revision 0 is accepted here, while the view generation above has to be at least 1.
  if (repo_revision < 0) return Fixed("manifest repo_revision cannot be negative");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (base::Error err = CheckEntry(entries[i], i, seen)) return err;
  }
  // Shouts are checked one at a time with no set, so two with the same revision are accepted.
  for (std::size_t i = 0; i < shouts.size(); ++i) {
    if (shouts[i].revision <= 0) return base::Errorf("shouts[{}].revision must be positive", i);
    if (!ValidLabel(shouts[i].comment)) return base::Errorf("shouts[{}].comment is invalid", i);
  }
  return {};
}

base::Error ListDrawersResult::Validate() const {
  if (!version.empty()) {
    if (base::Error err = validateUUID("version", version)) return err;
  }
  if (drawers.size() > kMaxDrawers) return Fixed("drawers frame is too large");
  // Filled while the drawers are checked and used again below to look up assignment targets, so
  // the drawers have to be handled first.
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < drawers.size(); ++i) {
    const DrawerSummary& d = drawers[i];
    // A bad id, a blank name and an overlong name share one message; a repeated id has its own.
    if (!ValidDrawerKey(d.id) || base::IsBlank(d.name) ||
        CountRunes(d.name) > kMaxDrawerNameRunes) {
      return base::Errorf("drawers[{}] is invalid", i);
    }
    if (!ids.insert(d.id).second) return base::Errorf("drawers[{}] is duplicated", i);
  }
  if (assignments.size() > kMaxAssignments) return Fixed("drawers frame is too large");
  for (const auto& [key, drawer] : assignments) {
    if (!ValidDrawerKey(key))
      return base::Errorf("assignments key {} is invalid", base::quote(key));
    // Several keys may point at the same drawer, but its id must be in this same result. With no
    // drawers, any assignment fails.
    if (!ids.contains(drawer))
      return base::Errorf("assignments[{}] points at an unknown drawer", key);
  }
  return {};
}

base::Error validateResult(std::string_view operation, std::string_view result) {
  // CheckRecord is a template, so its bare name cannot be passed where the type of `check` is
  // deduced. This lambda can, and it picks the right instance for each record type.
  const auto validated = [](const auto& record) { return CheckRecord(record); };
  if (operation == kReadObject) {
    return DecodeAndCheck<ReadObjectResult>(operation, result, CheckReadObject);
  }
  if (operation == kUploadTree) {
    return DecodeAndCheck<UploadTreeResult>(operation, result, CheckUploadTree);
  }
  if (operation == kUploadObject) {
    return DecodeAndCheck<UploadObjectResult>(operation, result, CheckUploadObject);
  }
  if (operation == kListDirectory) {
    return DecodeAndCheck<Manifest>(operation, result, validated);
  }
  if (operation == kRefreshManifest) {
    return DecodeAndCheck<RefreshManifestResult>(operation, result, CheckRefresh);
  }
  if (operation == kListRepositories) {
    return DecodeAndCheck<ListRepositoriesResult>(operation, result, validated);
  }
  if (operation == kGetOperationStatus) {
    return DecodeAndCheck<OperationStatusResult>(operation, result, CheckStatus);
  }
  if (operation == kListDrawers) {
    return DecodeAndCheck<ListDrawersResult>(operation, result, validated);
  }
  if (operation == kRequestDesktopJoin) {
    return DecodeAndCheck<RequestDesktopJoinResult>(operation, result, validated);
  }
  // An unknown name is refused without looking at the result text. A new operation therefore needs
  // its own branch above before its results can pass.
  return base::Errorf("unsupported operation {}", base::quote(operation));
}

}  // namespace torvex::mobile::v1
