/*
 * Validates a whole share declaration and reports the first rule it breaks. Share::Validate checks
 * the single fields first, then the recipients, then each object in turn, using the shared checks
 * for UUIDs, slug and addresses and the local helpers for paths, IDs and display names. The order
 * is visible to callers, since a declaration with several errors yields only the earliest. Later
 * steps also lean on earlier ones: the source root test compares path text and needs both paths
 * checked before it.
 */
#include "public-shares/manifest/share.hpp"

#include <set>
#include <string_view>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "public-shares/manifest/checks.hpp"
#include "public-shares/manifest/manifest.hpp"

namespace torvex::publicshares::manifest {

const base::Error ErrClosedPassword =
    base::Error::New("closed channel must not carry a shared password");
const base::Error ErrDuplicateObject = base::Error::New("duplicate public_id in object map");

namespace {

constexpr std::size_t kMaxObjects = 4096;
// Counted in bytes, so a name made of two-byte letters may have at most 256 of them.
constexpr std::size_t kMaxDisplayNameBytes = 512;
constexpr std::size_t kMinPublicID = 16;
constexpr std::size_t kMaxPublicID = 64;

base::Error validRepoPath(std::string_view label, std::string_view value) {
  if (base::TrimSpace(value) != value) {
    return base::Errorf("{}: must not have surrounding whitespace", label);
  }
  if (value.empty()) return base::Errorf("{}: empty", label);
  if (value.front() == '/') return base::Errorf("{}: must be repository-relative", label);
  if (value.find('\\') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return base::Errorf("{}: contains a forbidden character", label);
  }
  if (value.find("//") != std::string_view::npos) {
    return base::Errorf("{}: contains an empty segment", label);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    // Without a further slash, the count is still huge after the subtraction and substr cuts it to
    // the rest of the text, so the last segment is tested too.
    const std::string_view segment = value.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return base::Errorf("{}: contains a relative segment", label);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

base::Error validPublicID(std::size_t index, std::string_view value) {
  if (value.size() < kMinPublicID || value.size() > kMaxPublicID) {
    return base::Errorf("object_map[{}].public_id: must contain 16 to 64 characters", index);
  }
  for (char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return base::Errorf("object_map[{}].public_id: must be lowercase alphanumeric", index);
    }
  }
  return {};
}

base::Error validDisplayName(std::size_t index, std::string_view value) {
  if (base::IsBlank(value) || value.size() > kMaxDisplayNameBytes) {
    return base::Errorf("object_map[{}].display_name: empty", index);
  }
  for (std::size_t pos = 0; pos < value.size();) {
    const base::Utf8Rune rune = base::DecodeRune(value, pos);
    // TAB, LF and CR are refused here although an invitation message may contain them.
    if (rune.code <= 0x1F || rune.code == 0x7F) {
      return base::Errorf("object_map[{}].display_name: contains a control character", index);
    }
    pos += rune.size;
  }
  return {};
}

// Compares whole segments: with root "docs", "docs/a" is inside but "docs2/a" is not, because the
// character after the prefix must be "/". A root equal to the path covers a share of a single
// file.
bool insideSourceRoot(std::string_view source_root, std::string_view path) {
  if (source_root == "." || path == source_root) return true;
  std::string_view root = source_root;
  if (root.ends_with('/')) root.remove_suffix(1);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

base::Error Share::Validate() const {
  if (base::Error err = ValidateInvitationMessage(InvitationMessage)) return err;
  if (base::Error err = validUUID("owner_realm", OwnerRealm)) return err;
  if (base::Error err = validUUID("repo_id", RepoID)) return err;
  if (base::Error err = validSlug(Slug)) return err;
  // "." stands for the whole repository and would be refused as a relative segment by the path
  // check.
  if (SourceRoot != ".") {
    if (base::Error err = validRepoPath("source_root", SourceRoot)) return err;
  }
  // A password of blanks alone gets past this test but is not empty, so the verifier check below
  // refuses it.
  if (!Recipients.empty() && !base::IsBlank(Password)) return ErrClosedPassword;
  if (!Password.empty()) {
    if (base::Error err = ValidatePasswordVerifier(Password)) return err;
  }
  if (base::Error err = validRecipients(Recipients, "share recipient list exceeds 256 addresses",
                                        "share recipient list contains duplicate address")) {
    return err;
  }
  if (DoNotFollow && *DoNotFollow < 1) {
    return base::Errorf("do-not-follow: revision {} is not publishable", *DoNotFollow);
  }
  if (Objects.size() > kMaxObjects) {
    return base::Error::New("object_map must contain at most 4096 objects");
  }
  // The set holds views into Objects, which stay valid because nothing changes the list during the
  // loop.
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < Objects.size(); ++i) {
    const Object& object = Objects[i];
    if (base::Error err = validPublicID(i, object.PublicID)) return err;
    if (!ids.insert(object.PublicID).second) {
      // {0} is the wrapped error and {1} the ID, so the text starts with the ID.
      return base::Wrapf(ErrDuplicateObject, "{1}: {0}", object.PublicID);
    }
    const std::string label = "object_map[" + std::to_string(i) + "].repo_path";
    if (base::Error err = validRepoPath(label, object.RepoPath)) return err;
    // This must follow validRepoPath: a path such as "docs/../x" would match the prefix "docs" and
    // yet lead outside it.
    if (!insideSourceRoot(SourceRoot, object.RepoPath)) {
      return base::Errorf("{}: outside source_root", label);
    }
    if (base::Error err = validDisplayName(i, object.DisplayName)) return err;
    // A missing size and a size of 0 are both accepted.
    if (object.Size && *object.Size < 0) {
      return base::Errorf("object_map[{}].size: negative", i);
    }
  }
  return {};
}

}  // namespace torvex::publicshares::manifest
