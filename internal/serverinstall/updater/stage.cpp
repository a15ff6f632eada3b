// Payload staging: every file of the release fetched into a fresh private
// stage root below the stage directory and checked against its digest.
#include <sys/stat.h>

#include <cerrno>

#include <map>

#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/installer_dir.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

// Mode, ownership and digest are all checked for an entry before its file is created, so a bad
// entry leaves no file of its own. The first error ends the staging and returns without taking
// down the root already made; that is left to removeStageRoot or to the clearDir of a later call.
base::Result<StagedPayload> Runner::stageFiles(const base::Context& ctx,
                                               const manifest::Manifest& m) const {
  if (base::Error err = m.ValidateArchiveFormats()) return base::Fail(err);
  base::Result<base::Fd> stage = openInstallerDir(Config->StageDir, 0755, kUnsafeStage);
  if (!stage) return base::Fail(stage.error());
  // Leftovers of an earlier staging; what cannot go is left.
  (void)clearDir(stage->get(), Config->StageDir);
  // The root is made 0700, so while the payload waits there other unprivileged users can't get
  // into it, whatever mode the single files carry.
  base::Result<std::string> name = makeUniqueDir(
      stage->get(), m.release_id + "-" + m.platform + "-" + state::NowStamp() + "-", 0700);
  if (!name) return base::Fail(name.error());
  StagedPayload out;
  out.root = base::JoinPath(Config->StageDir, *name);
  // Files are created relative to this descriptor, with out.root passed along as the matching path
  // text.
  base::Result<base::Fd> root = openSubdir(stage->get(), *name, Config->StageDir);
  if (!root) return base::Fail(root.error());

  const platform::OwnershipManager& owners = ownership();
  const manifest::Dirs dirs = installDirs();
  std::map<std::string, std::string> written;
  for (const manifest::File& f : m.files) {
    // The comparison below is plain string equality, so stray blanks and upper-case hex in the
    // manifest are evened out first. An empty result means the manifest gives no digest, which
    // passes only while RequireHash is off.
    const std::string want = base::ToLowerASCII(base::TrimSpace(f.sha256));
    if (Config->RequireHash && want.empty()) {
      return base::Fail(base::Errorf("{}: sha256 required by policy", f.source));
    }
    base::Result<std::string> bytes = Fetcher->Cat(ctx, m.SourcePath(f.source));
    if (!bytes) return base::Fail(bytes.error());
    const std::string got = base::Sha256Hex(*bytes);
    // Without a wanted digest the computed one is still kept in SHA256, so later steps have a
    // value to compare with.
    if (!want.empty() && got != want) {
      return base::Fail(base::Errorf("{}: sha256 mismatch got={} want={}", f.source, got, want));
    }
    // Sources may be written with leading slashes, but createBelow gets a path relative to the
    // root: "//bin/tool" becomes "bin/tool".
    std::string rel = f.source;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    const std::string stage_path = base::JoinPath(out.root, rel);
    base::Result<mode_t> mode = parseMode(f.mode, f.kind);
    if (!mode) return base::Fail(base::Wrapf(mode.error(), "{}: {}", f.source));
    base::Result<platform::Ownership> ids = owners.Resolve(f.owner, f.group);
    if (!ids) return base::Fail(base::Wrapf(ids.error(), "{} ownership: {}", f.source));
    // Several manifest entries may name one source, for instance to install it at two targets. The
    // first writes the file; a later one is fetched again and must give the same digest, because
    // both share the staged copy. That copy is created with the first entry's mode, while each
    // StagedFile carries its own.
    if (auto it = written.find(stage_path); it != written.end()) {
      if (it->second != got) {
        return base::Fail(base::Errorf("{}: conflicting hashes for one staged source", f.source));
      }
    } else {
      base::Result<base::Fd> fd = createBelow(root->get(), out.root, rel, *mode);
      if (!fd) return base::Fail(fd.error());
      if (base::Error err = base::WriteAll(fd->get(), *bytes)) return base::Fail(err);
      // Some file systems report a failed write only on close, so the file counts as written only
      // after close succeeds.
      if (base::Error err = fd->close()) return base::Fail(err);
      written.emplace(stage_path, got);
    }
    StagedFile s;
    s.ManifestFile = f;
    s.Target = manifest::ResolveTarget(f.target, dirs);
    s.StagePath = stage_path;
    s.SHA256 = got;
    s.Mode = *mode;
    s.Ownership = *ids;
    out.files.push_back(std::move(s));
    *Out << "FETCH " << f.source << " sha256=" << got.substr(0, 12) << "\n";
  }
  // Archive checks take the finished list, so they run only once every entry is staged.
  if (base::Error err = verifyArchiveStaged(ctx, m, out.files, out.root)) return base::Fail(err);
  return out;
}

// Puts the planned document into a root made by stageFiles and describes it like a payload file.
// The target is the live configuration, and mode and owner are read from it, so that file must
// still exist. ManifestFile stays unset, as no manifest entry stands behind the document.
base::Result<StagedFile> Runner::stageMigration(const std::string& root,
                                                const ConfigMigration& mig) const {
  base::Result<base::Fd> stage = openInstallerDir(Config->StageDir, 0755, kUnsafeStage);
  if (!stage) return base::Fail(stage.error());
  base::Result<base::Fd> dir = openSubdir(stage->get(), base::BasePath(root), Config->StageDir);
  if (!dir) return base::Fail(dir.error());
  const std::string sub = "config-migrations";
  // The subdirectory is shared by all migrations of one root, so from the second call on EEXIST is
  // the normal case.
  if (::mkdirat(dir->get(), sub.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::SystemError("mkdir " + root + "/" + sub, errno));
  }
  // Only the last path component is kept, so two migrations staged in one root need different file
  // names.
  const std::string rel = sub + "/" + base::BasePath(mig.Path);
  // The staged copy is private to its owner; the mode meant for the target travels in s.Mode.
  base::Result<base::Fd> fd = createBelow(dir->get(), root, rel, 0600);
  if (!fd) return base::Fail(fd.error());
  if (base::Error err = base::WriteAll(fd->get(), mig.Data)) return base::Fail(err);
  if (base::Error err = fd->close()) return base::Fail(err);
  struct stat st {};
  if (::lstat(mig.Path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + mig.Path, errno));
  base::Result<platform::Ownership> owner = ownership().Stat(mig.Path);
  if (!owner) return base::Fail(base::Wrapf(owner.error(), "stat ownership {}: {}", mig.Path));
  StagedFile s;
  s.Target = mig.Path;
  s.StagePath = base::JoinPath(root, rel);
  // Not shown in the plan; kept so the installation checks the bytes it
  // copies are the document planned.
  s.SHA256 = base::Sha256Hex(mig.Data);
  s.Mode = st.st_mode & kModeBits;
  s.Ownership = *owner;
  return s;
}

// Cleaning up is best effort: a failure is printed as a warning and doesn't change the outcome of
// the run. Only the last component of root is used, so the removal applies to an entry directly
// below StageDir.
void Runner::removeStageRoot(const std::string& root) const {
  base::Error err;
  base::Result<base::Fd> stage = openInstallerDir(Config->StageDir, 0755, kUnsafeStage);
  if (!stage) {
    err = stage.error();
  } else {
    err = removeTreeAt(stage->get(), base::BasePath(root), Config->StageDir);
  }
  if (err) *Out << "WARN: could not remove stage directory " << root << ": " << err.text() << "\n";
}

}  // namespace torvex::serverinstall::updater
