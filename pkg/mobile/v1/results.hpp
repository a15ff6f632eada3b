// The result record of each operation, as it travels in the `result` of an
// ok response, and the checks each must pass before it is sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::mobile::v1 {

// The schema a valid Manifest names. One that says "torvex.mobile-manifest/v1" is refused, with
// its schema quoted in the error.
inline constexpr std::string_view kManifestSchema = "torvex.mobile-manifest/v2";

// A list that must be present. It is always written as an array, [] when
// empty; reading notes whether the member held an array at all, so that a
// missing or null list is told from an empty one. A list built in code is
// present once it is given a vector.
template <class T>
struct PresentList {
  std::vector<T> items;
  // Filling items by hand leaves this false; assign a whole vector when the list is meant to be
  // there.
  bool present = false;

  PresentList() = default;
  // Implicit, so a vector can be assigned straight to a PresentList member. An empty vector still
  // sets present, whereas assigning {} picks the default constructor and leaves the list absent.
  PresentList(std::vector<T> list) : items(std::move(list)), present(true) {}  // NOLINT

  // Compares present as well, so an absent list and an empty one are unequal.
  friend bool operator==(const PresentList&, const PresentList&) = default;
};

struct RepositorySummary {
  std::string repo_id;
  std::string display_name;
  std::string access;   // "r" or "rw"
  std::string state;    // "active", "revoked", "disabled" or "initializing"
  std::string purpose;  // "", "upload_shelf" or "upload_trash"

  // Pairs JSON names with member pointers. purpose is left out when "", so a reader has to take a
  // missing purpose as the empty one.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RepositorySummary;
    return std::tuple{Member("repo_id", &R::repo_id), Member("display_name", &R::display_name),
                      Member("access", &R::access), Member("state", &R::state),
                      Member("purpose", &R::purpose, kOmitEmpty)};
  }
  friend bool operator==(const RepositorySummary&, const RepositorySummary&) = default;
};

struct ListRepositoriesResult {
  // Must be at least 1, so a record left at the default 0 fails Validate.
  std::int64_t view_generation = 0;
  std::string realm_id;
  std::string realm_alias;
  // At most 80 characters, counted as characters rather than bytes: 80 two-byte letters take 160
  // bytes and pass. Control characters, invalid UTF-8 and surrounding whitespace are refused.
  std::string server_display_name;
  std::string leading_color;
  // Left out when unset. A time that is set but zero is refused, so reset the optional instead of
  // storing base::Time().
  std::optional<base::Time> generated_at;
  // repo_id must be unique in the list; the error names the later of two equal entries.
  PresentList<RepositorySummary> repositories;

  // Returns the first broken rule only: with view_generation -1 and an empty realm_id, the
  // generation is reported.
  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ListRepositoriesResult;
    return std::tuple{Member("view_generation", &R::view_generation),
                      Member("realm_id", &R::realm_id),
                      Member("realm_alias", &R::realm_alias, kOmitEmpty),
                      Member("server_display_name", &R::server_display_name, kOmitEmpty),
                      Member("leading_color", &R::leading_color, kOmitEmpty),
                      Member("generated_at", &R::generated_at, kOmitEmpty),
                      Member("repositories", &R::repositories)};
  }
  friend bool operator==(const ListRepositoriesResult&, const ListRepositoriesResult&) = default;
};

struct ManifestEntry {
  // Relative, without . or .. components, and unique within the manifest.
  std::string path;
  std::string kind;  // "file" or "directory"
  // Dropped from the JSON when 0, so an empty file and a directory both come without it; kind
  // tells them apart.
  std::int64_t size = 0;
  std::int64_t last_changed_revision = 0;
  // An empty string does not mean unknown: it fails the content hash check, which an unset value
  // passes.
  std::optional<std::string> content_hash;  // always written; null when unknown

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using E = ManifestEntry;
    return std::tuple{Member("path", &E::path), Member("kind", &E::kind),
                      Member("size", &E::size, kOmitEmpty),
                      Member("last_changed_revision", &E::last_changed_revision),
                      Member("content_hash", &E::content_hash)};
  }
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct ShoutNotice {
  std::int64_t revision = 0;  // whose log message carries the notice
  // Must hold more than blanks, and no line feed.
  std::string comment;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("revision", &ShoutNotice::revision),
                      Member("comment", &ShoutNotice::comment)};
  }
  friend bool operator==(const ShoutNotice&, const ShoutNotice&) = default;
};

struct Manifest {
  std::string schema;
  std::string repo_id;
  std::int64_t view_generation = 0;
  // 0 is valid here, unlike in view_generation; negative values are refused.
  std::int64_t repo_revision = 0;
  bool complete = false;
  std::vector<ManifestEntry> entries;  // null when it carries none
  std::vector<ShoutNotice> shouts;

  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::kOmitEmpty;
    using base::json::Member;
    // The two lists differ when empty: entries stays in the object as null, while shouts
    // disappears from it.
    return std::tuple{Member("schema", &Manifest::schema),
                      Member("repo_id", &Manifest::repo_id),
                      Member("view_generation", &Manifest::view_generation),
                      Member("repo_revision", &Manifest::repo_revision),
                      Member("complete", &Manifest::complete),
                      Member("entries", &Manifest::entries, kNullEmpty),
                      Member("shouts", &Manifest::shouts, kOmitEmpty)};
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The members exclude each other: not_modified true goes without a manifest, and false needs one.
// validateResult enforces this and also applies the manifest's own rules to the one carried.
struct RefreshManifestResult {
  bool not_modified = false;
  std::optional<Manifest> manifest;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("not_modified", &RefreshManifestResult::not_modified),
                      Member("manifest", &RefreshManifestResult::manifest, kOmitEmpty)};
  }
  friend bool operator==(const RefreshManifestResult&, const RefreshManifestResult&) = default;
};

struct ReadObjectResult {
  std::string path;
  std::int64_t size = 0;  // content bytes that follow the header
  std::string content_type;
  // 64 lower-case hex digits, without the "sha256:" prefix that a content_hash carries.
  std::string sha256;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ReadObjectResult;
    return std::tuple{Member("path", &R::path), Member("size", &R::size),
                      Member("content_type", &R::content_type, kOmitEmpty),
                      Member("sha256", &R::sha256, kOmitEmpty)};
  }
  friend bool operator==(const ReadObjectResult&, const ReadObjectResult&) = default;
};

using Outcome = std::string;

// Requires a revision above 0 and a final_path in UploadObjectResult; POLICY_REJECTED, for one,
// passes with neither.
inline constexpr std::string_view kOutcomeCommitted = "COMMITTED";
inline constexpr std::string_view kOutcomeNameTakenSame = "NAME_TAKEN_SAME";
inline constexpr std::string_view kOutcomeNameTakenDiff = "NAME_TAKEN_DIFF";
inline constexpr std::string_view kOutcomePolicyRejected = "POLICY_REJECTED";
inline constexpr std::string_view kOutcomeDestinationGone = "DESTINATION_GONE";
inline constexpr std::string_view kOutcomeAccessRevoked = "ACCESS_REVOKED";
inline constexpr std::string_view kOutcomeRepoInactive = "REPO_INACTIVE";  // accepted, never made

struct UploadObjectResult {
  // A plain string, so decoding takes any text; validateResult then refuses unknown values,
  // "committed" in lower case among them.
  Outcome outcome;
  std::int64_t revision = 0;
  std::string final_path;
  // Must be bare SHA-256 hex under NAME_TAKEN_DIFF, but is not checked under ACCESS_REVOKED, where
  // "x" passes.
  std::string existing_sha256;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = UploadObjectResult;
    return std::tuple{Member("outcome", &R::outcome), Member("revision", &R::revision, kOmitEmpty),
                      Member("final_path", &R::final_path, kOmitEmpty),
                      Member("existing_sha256", &R::existing_sha256, kOmitEmpty)};
  }
  friend bool operator==(const UploadObjectResult&, const UploadObjectResult&) = default;
};

struct UploadTreeResult {
  // Zero files and zero bytes make a valid result; a negative value in either gives the same error
  // text.
  std::int64_t file_count = 0;
  std::int64_t size = 0;
  std::int64_t revision = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("file_count", &UploadTreeResult::file_count),
                      Member("size", &UploadTreeResult::size),
                      Member("revision", &UploadTreeResult::revision, kOmitEmpty)};
  }
  friend bool operator==(const UploadTreeResult&, const UploadTreeResult&) = default;
};

using OpState = std::string;

inline constexpr std::string_view kOpStateUnknown = "UNKNOWN";
inline constexpr std::string_view kOpStateReceiving = "RECEIVING";    // accepted, never made
inline constexpr std::string_view kOpStateValidating = "VALIDATING";  // accepted, never made
inline constexpr std::string_view kOpStateCommitting = "COMMITTING";
inline constexpr std::string_view kOpStateCommitted = "COMMITTED";
inline constexpr std::string_view kOpStateRejected = "REJECTED";

struct OperationStatusResult {
  OpState state;
  std::int64_t revision = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("state", &OperationStatusResult::state),
                      Member("revision", &OperationStatusResult::revision, kOmitEmpty)};
  }
  friend bool operator==(const OperationStatusResult&, const OperationStatusResult&) = default;
};

struct DrawerSummary {
  // 1 to 80 characters and unique among the drawers. A hyphen is allowed, an underscore is not.
  std::string id;
  std::string name;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("id", &DrawerSummary::id), Member("name", &DrawerSummary::name)};
  }
  friend bool operator==(const DrawerSummary&, const DrawerSummary&) = default;
};

struct ListDrawersResult {
  std::string version;  // empty, or a UUID
  // At most 128. A null is read as no drawers and accepted, unlike the repositories list above.
  std::vector<DrawerSummary> drawers;
  // At most 2048 pairs. Each id must match a drawer of the same record, case included, so removing
  // or renaming a drawer means dropping its assignments too.
  std::map<std::string, std::string> assignments;  // key to drawer id

  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("version", &ListDrawersResult::version),
                      Member("drawers", &ListDrawersResult::drawers),
                      Member("assignments", &ListDrawersResult::assignments)};
  }
  friend bool operator==(const ListDrawersResult&, const ListDrawersResult&) = default;
};

struct RequestDesktopJoinResult {
  // With no members, {} and null both decode, and a member such as "queued" is refused as unknown.
  static auto json_members() { return std::tuple<>{}; }
  friend bool operator==(const RequestDesktopJoinResult&,
                         const RequestDesktopJoinResult&) = default;
};

// "<algo>:<hex>" with algorithm sha1 (40 digits) or sha256 (64 digits),
// lower-case hex.
base::Error validateContentHash(std::string_view text);

// The checks of an ok response's result for `operation` (one of the nine):
// strict decoding into the operation's record ("%s result: %w"), then its
// rules.
base::Error validateResult(std::string_view operation, std::string_view result);

}  // namespace torvex::mobile::v1

// Must be visible before code instantiates the codec for a PresentList; keeping it beside the
// records ensures that.
template <class T>
struct torvex::base::json::Codec<torvex::mobile::v1::PresentList<T>> {
  static constexpr bool kReadsNull = true;
  // Borrows the vector's name, so decoding errors speak of "[]object" and not of this wrapper.
  static std::string_view type_name() { return Codec<std::vector<T>>::type_name(); }
  static Error read(Reader& in, torvex::mobile::v1::PresentList<T>& out) {
    // Clears what an earlier read may have left, so stale items or a stale present flag cannot
    // survive a null.
    out = torvex::mobile::v1::PresentList<T>();
    // Null is no decoding error here. The list just stays absent, and the record's Validate
    // reports it.
    if (in.peek() == Kind::kNull) {
      in.take_null();
      return {};
    }
    if (Error err = Codec<std::vector<T>>::read(in, out.items)) return err;
    // Set only after the items decode, so a failed read leaves the list marked absent.
    out.present = true;
    return {};
  }
  static void write(Writer& w, const torvex::mobile::v1::PresentList<T>& v) {
    // Does not look at present: an absent list is written like an empty one and comes back as
    // present.
    WriteValue(w, v.items);
  }
  // Reports even an empty list as non-empty, so an omit-when-empty flag has no ground to drop a
  // member that readers require.
  static bool is_empty(const torvex::mobile::v1::PresentList<T>&) { return false; }
};
