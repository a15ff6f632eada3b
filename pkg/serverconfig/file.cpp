/*
 * Fills in defaults for optional configuration settings. Accessors read a stored field and compute
 * a fallback when it is unset, without writing back, so they can be called in any order. Path
 * fallbacks hang off a results root and tool fallbacks off the svnadmin path. Unset means an empty
 * string, a zero or an absent optional, depending on the field.
 */
#include "base/path.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::serverconfig {

using base::CleanPath;
using base::DirPath;
using base::IsAbsolute;
using base::JoinPath;

namespace {

constexpr std::int64_t kDefaultDeletionRetentionDays = 30;
constexpr std::int64_t kDefaultDataErasureMaxDays = 90;
constexpr std::int64_t kDefaultMaxLeafSize = 1073741824;  // 1 GiB
constexpr std::int64_t kDefaultMaxChannelsPerRealm = 128;
constexpr std::string_view kDefaultAuthorityStagingRoot = "/var/torvex-downloads/authority";

// A Subversion tool beside svnadmin.
std::string BesideSVNAdmin(const std::string& svnadmin, std::string_view tool) {
  // An empty svnadmin path gives an empty result, so callers see an unset tool.
  if (svnadmin.empty()) return "";
  return JoinPath(DirPath(svnadmin), tool);
}

}  // namespace

std::string RepositoryFile::EffectiveVadirRoot() const {
  return VadirRoot.empty() ? JoinPath(ResultsRoot, "vadir") : CleanPath(VadirRoot);
}

std::string RepositoryFile::EffectiveLoadSpoolRoot() const {
  return LoadSpoolRoot.empty() ? JoinPath(ResultsRoot, "load-spool") : CleanPath(LoadSpoolRoot);
}

std::string RepositoryFile::EffectiveSVNLookBinary() const {
  // A configured path is returned exactly as written, unlike the directory roots, which go through
  // CleanPath.
  return SVNLookBinary.empty() ? BesideSVNAdmin(SVNAdminBinary, "svnlook") : SVNLookBinary;
}

std::string RepositoryFile::EffectiveSVNDumpFilterBinary() const {
  return SVNDumpFilterBinary.empty() ? BesideSVNAdmin(SVNAdminBinary, "svndumpfilter")
                                     : SVNDumpFilterBinary;
}

std::string RepositoryFile::EffectiveSVNMuccBinary() const {
  return BesideSVNAdmin(SVNAdminBinary, "svnmucc");
}

std::int64_t RepositoryFile::EffectiveDeletionRetentionDays() const {
  // An explicit 0 is kept, since only an absent value selects 30 days.
  return DeletionRetentionDays.value_or(kDefaultDeletionRetentionDays);
}

std::int64_t RepositoryFile::EffectiveDataErasureMaxDays() const {
  return DataErasureMaxDays.value_or(kDefaultDataErasureMaxDays);
}

std::string PublicSharesFile::EffectiveStateRoot(std::string_view results_root) const {
  return StateRoot.empty() ? JoinPath(results_root, "public-shares") : CleanPath(StateRoot);
}

std::string PublicSharesFile::EffectiveAuthorityStagingRoot() const {
  return AuthorityStagingRoot.empty() ? std::string(kDefaultAuthorityStagingRoot)
                                      : CleanPath(AuthorityStagingRoot);
}

std::int64_t PublicSharesFile::EffectiveMaxLeafSize() const {
  return MaxSize == 0 ? kDefaultMaxLeafSize : MaxSize;
}

std::int64_t PublicSharesFile::EffectiveMaxChannelsPerRealm() const {
  return MaxChannelsPerRealm == 0 ? kDefaultMaxChannelsPerRealm : MaxChannelsPerRealm;
}

std::string UploadFile::EffectiveTrashRoot(std::string_view results_root) const {
  if (!TrashRoot.empty()) return CleanPath(TrashRoot);
  // With no root at all the result stays empty; joining would give the relative path
  // "upload-reject".
  if (results_root.empty()) return "";
  return JoinPath(results_root, "upload-reject");
}

bool DemoPolicy::Expired(base::Time activatedAt, base::Time now) const {
  // The deadline itself counts as expired; a disabled policy never expires.
  return Enabled && now >= activatedAt.add(RealmTTL);
}

}  // namespace torvex::serverconfig
