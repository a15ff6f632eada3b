/*
 * Decodes a manifest and checks it from the outside in: header members, then files, orphans and
 * the archive declaration. The first broken rule ends the work, so the order of the checks decides
 * which message a caller sees. Checks look at trimmed views where white space is tolerated but
 * leave the record as written, and SourcePath does its own trimming when a payload path is needed.
 */
#include "internal/serverinstall/manifest/manifest.hpp"

#include <set>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/document.hpp"
#include "internal/serverinstall/manifest/values.hpp"

namespace torvex::serverinstall::manifest {
namespace {

base::Error ValidateFiles(const std::vector<File>& files) {
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    // Trimmed for the checks and messages only. f.target keeps its white space, so code that uses
    // the path must trim it too.
    const std::string_view target = base::TrimSpace(f.target);
    if (base::IsBlank(f.source)) return base::Errorf("manifest file {} source is required", i);
    if (target.empty()) return base::Errorf("manifest file {} target is required", i);
    // The source is judged as written, unlike the target.
    if (!ValidRepositoryPath(f.source)) {
      return base::Errorf("manifest file {} source must be a relative repository path", i);
    }
    if (!ValidTarget(target)) {
      return base::Errorf(
          "manifest file {} target {} is neither absolute nor under a known directory variable", i,
          base::quote(target));
    }
    // Keyed by the trimmed target, so "/a/b" and "  /a/b  " collide and the later index is the one
    // reported.
    if (!seen.emplace(target).second) {
      return base::Errorf("manifest file {} duplicates target {}", i, base::quote(target));
    }
    if (base::IsBlank(f.owner)) return base::Errorf("manifest file {} owner is required", i);
    if (base::IsBlank(f.group)) return base::Errorf("manifest file {} group is required", i);
    if (!ValidSHA256(f.sha256)) {
      return base::Errorf("manifest file {} sha256 must be 64 hexadecimal characters", i);
    }
  }
  return {};
}

base::Error ValidateOrphans(const std::vector<Orphan>& orphans) {
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    const std::string_view target = base::TrimSpace(orphans[i].target);
    if (target.empty()) return base::Errorf("manifest orphan {} target is required", i);
    // An orphan names a file an earlier release installed, so it obeys the
    // same target rule: removal must not reach outside the install tree.
    if (!ValidTarget(target)) {
      return base::Errorf(
          "manifest orphan {} target {} is neither absolute nor under a known directory variable",
          i, base::quote(target));
    }
  }
  return {};
}

}  // namespace

std::string Manifest::SourcePath(std::string_view source) const {
  std::string_view s = base::TrimSpace(source);
  while (s.starts_with('/')) s.remove_prefix(1);
  // An empty remainder returns before the join, so " / " yields "" and not the BasePath directory
  // itself. Without a BasePath the text is returned as it is, inner double slashes included.
  if (s.empty() || base::IsBlank(BasePath)) return std::string(s);
  return base::JoinPath(BasePath, s);
}

base::Result<Manifest> Parse(std::string_view bytes) {
  Manifest m;
  if (base::Error err = DecodeDocument(bytes, m)) return base::Fail(err);
  // Strict decoding has already run, so a document of another version that carries an unknown
  // member fails on that member and never gets this message.
  if (m.schema_version != 2) {
    return base::Fail(base::Errorf("unsupported manifest schema_version {}", m.schema_version));
  }
  if (!ValidIdentifier(m.release_id)) {
    return base::Fail(base::Error::New("manifest release_id is invalid"));
  }
  if (!ValidIdentifier(m.platform)) {
    return base::Fail(base::Error::New("manifest platform is invalid"));
  }
  // An absent member decodes to the same zero, so this covers both cases, as does the
  // security_epoch check.
  if (m.sequence == 0) {
    return base::Fail(base::Error::New("manifest sequence is required and must be non-zero"));
  }
  if (m.security_epoch == 0) {
    return base::Fail(
        base::Error::New("manifest security_epoch is required and must be non-zero"));
  }
  if (m.files.empty()) return base::Fail(base::Error::New("manifest files are required"));
  if (base::Error err = ValidateFiles(m.files)) return base::Fail(err);
  if (base::Error err = ValidateOrphans(m.orphans)) return base::Fail(err);
  // Succeeds at once for a manifest that declares no archive formats. Running last, it sees header
  // members, files and orphans that have passed their own rules.
  if (base::Error err = m.ValidateArchiveFormats()) return base::Fail(err);
  return m;
}

}  // namespace torvex::serverinstall::manifest
