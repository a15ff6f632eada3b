/*
 * Checks, decodes, loads and stores a client's view record. View::Validate holds the rules and
 * guards both directions: Load reads bytes and hands them to Decode, which parses, refuses a tail
 * and validates, while StoreIfNewer validates the new record, loads the stored one and compares
 * the two before replacing the file. Checking stops at the first broken rule, so the order of the
 * rules decides which message a caller sees.
 */
#include "pkg/clientview/view.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <initializer_list>
#include <set>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "pkg/clientview/lock_values.hpp"
#include "pkg/clientview/url.hpp"
#include "pkg/realmalias/alias.hpp"

namespace torvex::clientview {

const base::Error ErrTrailingData = base::Error::New("client view contains trailing data");
const base::Error ErrIdentityChanged = base::Error::New("client view identity changed");
const base::Error ErrGenerationRollback = base::Error::New("client view generation rollback");
const base::Error ErrGenerationConflict =
    base::Error::New("client view generation conflicts with cached content");

namespace {

using base::TrimSpace;

constexpr std::string_view kErrSurroundingSpace =
    "must be non-empty and have no surrounding whitespace";
constexpr std::string_view kErrTooLong = "must be valid UTF-8 and at most {} characters";
constexpr std::string_view kErrControl = "must not contain control characters";

// C0 controls, then DEL together with the C1 range: U+0085 counts as a control, U+00A0, one past
// the end, does not.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

base::Error ValidateServerDisplayName(std::string_view name) {
  if (name.empty() || TrimSpace(name) != name) {
    return base::Error::New(std::string(kErrSurroundingSpace));
  }

  std::size_t count = 0;
  // A control character is remembered, not returned at once, so that a later malformed byte or an
  // excess length is reported first: 80 letters followed by U+0001 make 81 code points and give
  // the length message.
  bool control = false;
  for (std::size_t pos = 0; pos < name.size();) {
    base::Utf8Rune r = base::DecodeRune(name, pos);
    if (!r.valid) return base::Error::New(fmt::format(kErrTooLong, kMaxServerDisplayNameChars));
    if (IsControl(r.code)) control = true;
    ++count;
    pos += r.size;
  }
  if (count > kMaxServerDisplayNameChars) {
    return base::Error::New(fmt::format(kErrTooLong, kMaxServerDisplayNameChars));
  }
  if (control) return base::Error::New(std::string(kErrControl));
  return {};
}

namespace {

bool IsUUID(std::string_view text) { return base::ParseUuid(text).has_value(); }

// An alias passes when normalizing succeeds and gives back the same text, so one that would need
// rewriting is refused, not corrected.
bool IsNormalizedAlias(std::string_view alias) {
  base::Result<std::string> normal = realmalias::Normalize(alias);
  return normal && *normal == alias;
}

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 matters: the literal starts with NUL, and without a length the view
  // would be empty and match nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

bool ValidDisplayName(std::string_view name) {
  return !base::IsBlank(name) && !HasLineBreakOrNul(name);
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Checks entry `i` and records its id in `seen`. The caller passes the same set for all entries,
// in index order, so a duplicate is blamed on the later one.
base::Error ValidateRepository(const View& view, std::size_t i, std::set<std::string>& seen) {
  const Repository& r = view.repositories[i];
  if (!IsUUID(r.repo_id)) return base::Errorf("repositories[{}].repo_id must be UUID", i);
  if (!seen.insert(r.repo_id).second)
    return base::Errorf("repositories[{}].repo_id is duplicated", i);
  if (!ValidDisplayName(r.display_name)) {
    return base::Errorf("repositories[{}].display_name is invalid", i);
  }
  base::Result<URLParts> url = ParseURL(r.url);
  if (!url || !IsRestrictedTransport(*url)) {
    return base::Errorf("repositories[{}].url must use restricted svn+ssh transport", i);
  }
  // Tests whether a password is present, not its text, so an empty one after a bare colon is
  // refused too.
  if (url->has_password) return base::Errorf("repositories[{}].url contains a password", i);
  if (!OneOf(r.access, {"r", "rw"}))
    return base::Errorf("repositories[{}].access must be r or rw", i);
  if (view.client_role == "ro" && r.access != "r") {
    return base::Errorf("repositories[{}].access exceeds global read-only role", i);
  }
  if (!OneOf(r.state, {"initializing", "active", "disabled", "revoked"})) {
    return base::Errorf("repositories[{}].state is invalid", i);
  }
  if (!r.owner_realm_id.empty() && !IsUUID(r.owner_realm_id)) {
    return base::Errorf("repositories[{}].owner_realm_id must be UUID", i);
  }
  if (!r.attachment_policy.empty() && !OneOf(r.attachment_policy, {"optional", "required"})) {
    return base::Errorf("repositories[{}].attachment_policy is invalid", i);
  }
  if (!r.editing_policy.empty() && r.editing_policy != "lock_required") {
    return base::Errorf("repositories[{}].editing_policy is invalid", i);
  }
  if (!OneOf(r.purpose, {"", "upload_shelf", "upload_trash"})) {
    return base::Errorf("repositories[{}].purpose is invalid", i);
  }
  // A parent is allowed only on an upload shelf and must be another id. It need not be listed in
  // this view, so nothing looks it up.
  if (!r.parent_repo_id.empty() &&
      (!IsUUID(r.parent_repo_id) || r.purpose != "upload_shelf" || r.parent_repo_id == r.repo_id)) {
    return base::Errorf("repositories[{}].parent_repo_id is invalid", i);
  }
  return {};
}

base::Error ValidateLockRelease(const View& view, std::size_t i,
                                const std::set<std::string>& projected,
                                std::set<std::string>& seen) {
  const LockReleaseRequest& r = view.lock_release_requests[i];
  if (!IsUUID(r.request_id)) {
    return base::Errorf("lock_release_requests[{}].request_id must be UUID", i);
  }
  if (!seen.insert(r.request_id).second) {
    return base::Errorf("lock_release_requests[{}].request_id is duplicated", i);
  }
  // `projected` must already hold the ids of all repositories in the view. Their state plays no
  // part: a request about a listed but "revoked" repository passes.
  if (!projected.contains(r.repo_id)) {
    return base::Errorf("lock_release_requests[{}].repo_id is not projected", i);
  }
  if (!ValidLockPath(r.path)) return base::Errorf("lock_release_requests[{}].path is invalid", i);
  if (!ValidObservedLockID(r.observed_lock_id)) {
    return base::Errorf("lock_release_requests[{}].observed_lock_id is invalid", i);
  }
  if (!OneOf(r.role, {"requester", "holder"})) {
    return base::Errorf("lock_release_requests[{}].role is invalid", i);
  }
  if (!r.counterparty_realm_alias.empty() && !IsNormalizedAlias(r.counterparty_realm_alias)) {
    return base::Errorf("lock_release_requests[{}].counterparty_realm_alias is invalid", i);
  }
  if (!OneOf(r.state, {"pending", "accepted", "dismissed", "expired", "stale", "lock_gone"})) {
    return base::Errorf("lock_release_requests[{}].state is invalid", i);
  }
  // An update may fall on the instant of creation, but expiry must come later. With created at 10,
  // updated at 10 and expiry at 20 pass; updated at 9 or expiry at 10 fails.
  if (r.created_at.is_zero() || r.updated_at < r.created_at || r.expires_at <= r.created_at) {
    return base::Errorf("lock_release_requests[{}] timestamps are invalid", i);
  }
  return {};
}

}  // namespace

base::Error View::Validate() const {
  if (schema != kSchema)
    return base::Errorf("unsupported client view schema {}", base::quote(schema));
  if (base::Error err = ValidateServerDisplayName(server_display_name)) {
    return base::Wrapf(err, "client view server_display_name: {}");
  }
  if (!IsUUID(client_id)) return base::Error::New("client view client_id must be UUID");
  if (!IsUUID(realm_id)) return base::Error::New("client view realm_id must be UUID");
  if (!realm_alias.empty() && !IsNormalizedAlias(realm_alias)) {
    return base::Error::New("client view realm_alias is invalid");
  }
  if (generation < 1 || generated_at.is_zero()) {
    return base::Error::New("client view generation and generated_at are required");
  }
  if (client_role != "normal" && client_role != "ro") {
    return base::Error::New("client view client_role must be normal or ro");
  }
  if (client_role == "ro" && capabilities && capabilities->can_create_repositories) {
    return base::Error::New("client view read-only role cannot create repositories");
  }
  // Filled by the repository loop and then read by the lock release loop, so the loops can't be
  // swapped: with an empty set the first request would be reported as not projected.
  std::set<std::string> repo_ids;
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    if (base::Error err = ValidateRepository(*this, i, repo_ids)) return err;
  }
  std::set<std::string> request_ids;
  for (std::size_t i = 0; i < lock_release_requests.size(); ++i) {
    if (base::Error err = ValidateLockRelease(*this, i, repo_ids, request_ids)) return err;
  }
  return {};
}

bool View::CanCreateRepositories() const {
  // The role comes first, so a read-only view without capabilities gives false and not the
  // permissive default below.
  if (client_role == "ro") return false;
  return !capabilities || capabilities->can_create_repositories;
}

bool DropUnlistedLockReleases(View& view) {
  // Holds views into the repository strings; they stay valid because the erase below touches lock
  // release entries alone.
  std::set<std::string_view> listed;
  for (const Repository& r : view.repositories) listed.insert(r.repo_id);
  const std::size_t before = view.lock_release_requests.size();
  std::erase_if(view.lock_release_requests,
                [&](const LockReleaseRequest& e) { return !listed.contains(e.repo_id); });
  return view.lock_release_requests.size() != before;
}

base::Result<View> Decode(std::string_view input) {
  // Cutting first means that a value running past the limit ends early and fails to decode, while
  // text past the limit after a complete value goes unseen.
  input = input.substr(0, kMaxViewBytes);
  View view;
  base::Result<std::size_t> end = base::json::DecodeFirst(input, view, base::json::Mode::kStrict);
  if (!end) return base::Fail(base::Wrapf(end.error(), "decode client view: {}"));
  if (base::json::InspectTail(input, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(ErrTrailingData);
  }
  if (base::Error err = view.Validate()) return base::Fail(err);
  return view;
}

base::Result<View> Load(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> data = base::ReadAll(fd->get(), kMaxViewBytes);
  if (!data) return base::Fail(data.error());
  if (base::Error err = fd->close()) return base::Fail(err);
  return Decode(*data);
}

base::Result<bool> StoreIfNewer(const std::string& path, const View& next) {
  // Checked before the file is looked at, so an invalid record leaves the disk as it was.
  if (base::Error err = next.Validate()) return base::Fail(err);

  base::Result<View> current = Load(path);
  if (current) {
    // Identity is compared before generation, so a higher generation can't carry the file over to
    // another client or realm. Ids are compared as text: the same UUID written in braces counts as
    // a change.
    if (current->client_id != next.client_id || current->realm_id != next.realm_id) {
      return base::Fail(ErrIdentityChanged);
    }
    if (next.generation < current->generation) return base::Fail(ErrGenerationRollback);
    if (next.generation == current->generation) {
      // Compact encodings are compared, so differences of layout alone, such as the indentation
      // that opaque raw members pick up in the stored file, don't read as a conflict.
      base::Result<std::string> have = base::json::EncodeCompact(*current);
      base::Result<std::string> want = base::json::EncodeCompact(next);
      if (!have) return base::Fail(have.error());
      if (!want) return base::Fail(want.error());
      if (*have == *want) return false;
      return base::Fail(ErrGenerationConflict);
    }
  } else if (!current.error().is(base::ErrNotExist)) {
    // A missing file goes on to the write below. A damaged or unreadable one is reported and left
    // in place, since its identity and generation can't be compared.
    return base::Fail(current.error());
  }

  base::Result<std::string> text = base::json::EncodeIndented(next);
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  durable::ReplaceOptions options;
  options.temp_prefix = ".view-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = 0700;
  if (base::Error err = durable::ReplaceFile(path, *text, options)) return base::Fail(err);
  return true;
}

}  // namespace torvex::clientview
