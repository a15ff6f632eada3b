/*
 * Compares a release manifest with the files on the host and prints the outcome. BuildPlan
 * resolves each manifest entry to an absolute target, mode and owner ids, hashes what is there now
 * and lets Action choose the word for it; config issues and orphans follow. Any entry that cannot
 * be resolved ends the whole plan with an error, so a returned Plan is complete. PrintPlan works
 * from the Plan alone and does not look at the files again.
 */
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <string>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/config_contract.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// What an install would do to one target that exists with `current` content.
base::Result<std::string> Action(const platform::OwnershipManager& ownership,
                                 const FilePlan& file, const FileDigest& current) {
  // The order ranks the outcomes: missing, then different content, then mode or owner. A file with
  // both new content and a wrong mode is therefore reported as UPDATE, not METADATA.
  if (!current.exists) return std::string("ADD");
  if (current.sha256 != file.NewSHA) return std::string("UPDATE");
  struct stat st {};
  // lstat looks at the name itself, whereas the digest followed a link. A link to identical
  // content is thus compared by the link's own mode bits.
  if (::lstat(file.Target.c_str(), &st) != 0) {
    return base::Fail(base::SystemError("lstat " + file.Target, errno));
  }
  // The mask drops the file type bits that st_mode also carries, but keeps set-user-ID: 0755 on
  // disk against a wanted 04755 is a difference.
  if ((st.st_mode & kModeBits) != file.Mode) return std::string("METADATA");
  base::Result<platform::Ownership> owner = ownership.Stat(file.Target);
  if (!owner) {
    return base::Fail(base::Wrapf(owner.error(), "stat ownership {}: {}", file.Target));
  }
  if (owner->UID != file.UID || owner->GID != file.GID) return std::string("METADATA");
  return std::string("UNCHANGED");
}

// The ids of names that exist, -1 for the accounts still to be made.
base::Result<platform::Ownership> PendingOwnership(const platform::OwnershipManager& owners,
                                                   const std::string& owner, const std::string& group) {
  // Each name is looked up alone, paired with "root", so that one missing account does not hide
  // the id of the other. A system account name is not looked up here at all and keeps -1, even if
  // that account already exists. Any other unknown name is still an error.
  platform::Ownership ids{-1, -1};
  if (!isSystemAccountName(owner)) {
    base::Result<platform::Ownership> u = owners.Resolve(owner, "root");
    if (!u) return u;
    ids.UID = u->UID;
  }
  if (!isSystemAccountName(group)) {
    base::Result<platform::Ownership> g = owners.Resolve("root", group);
    if (!g) return g;
    ids.GID = g->GID;
  }
  return ids;
}

}  // namespace

manifest::Dirs Runner::installDirs() const {
  // The values are matched by position, so their order must follow that of manifest::Dirs.
  return manifest::Dirs{Config->SbinDir,     Config->LibexecDir,  Config->SysconfDir,
                        Config->SSHDConfDir, Config->SSHKeysDir, Config->LoginConfDir};
}

base::Result<std::string> Runner::resolveAbsoluteTarget(std::string_view target) const {
  std::string resolved = manifest::ResolveTarget(target, installDirs());
  if (resolved.empty() || resolved.front() != '/') {
    return base::Fail(base::Errorf("{} resolves to {}, not an absolute path; check install.conf",
                                   target, base::quote(resolved)));
  }
  return resolved;
}

base::Result<Plan> Runner::BuildPlan(const manifest::Manifest& m, const state::State& st) const {
  Plan plan;
  plan.ReleaseID = m.release_id;
  plan.SVNRevision = m.svn_revision;
  plan.CurrentRelease = st.installed_release;
  plan.FirstInstall = st.IsFirstInstall();
  // Files and orphans share this set, which keeps a path from being installed and removed by the
  // same plan. It holds resolved targets, so two spellings of one path, such as "{sbin_dir}/a" and
  // the full path, count as duplicates.
  std::set<std::string> seen;
  const platform::OwnershipManager& owners = ownership();

  for (const manifest::File& f : m.files) {
    base::Result<std::string> target = resolveAbsoluteTarget(f.target);
    if (!target) return base::Fail(target.error());
    if (!seen.insert(*target).second) {
      return base::Fail(
          base::Errorf("manifest resolves more than one entry to target {}", *target));
    }
    base::Result<mode_t> mode = parseMode(f.mode, f.kind);
    if (!mode) return base::Fail(base::Wrapf(mode.error(), "{}: {}", f.target));
    // The real lookup comes first. Unresolved ids are accepted only on a first install and only
    // when the owner or the group is a system account name; otherwise the lookup error ends the
    // plan.
    base::Result<platform::Ownership> ids = owners.Resolve(f.owner, f.group);
    if (!ids && st.IsFirstInstall() && (isSystemAccountName(f.owner) || isSystemAccountName(f.group))) {
      // The first install makes these accounts before it stages anything.
      ids = PendingOwnership(owners, f.owner, f.group);
    }
    if (!ids) return base::Fail(base::Wrapf(ids.error(), "{} ownership: {}", f.target));

    FilePlan file;
    file.Source = f.source;
    file.Target = *target;
    // fileSHA256 gives lower-case hex and Action compares the texts as they are, so upper-case
    // digits or stray blanks in the manifest would make an identical file look like an UPDATE.
    file.NewSHA = base::ToLowerASCII(base::TrimSpace(f.sha256));
    file.Mode = *mode;
    file.Owner = f.owner;
    file.Group = f.group;
    file.UID = ids->UID;
    file.GID = ids->GID;
    base::Result<FileDigest> current = fileSHA256(file.Target);
    if (!current) return base::Fail(current.error());
    file.CurrentSHA = current->sha256;
    // Action reads the target, digest, mode and ids from `file`, so these must be filled in before
    // this call.
    base::Result<std::string> action = Action(owners, file, *current);
    if (!action) return base::Fail(action.error());
    file.Action = std::move(*action);
    plan.Files.push_back(std::move(file));
  }

  // Config issues are collected and do not fail the plan; confirmConfigDrift decides on them
  // later.
  for (const manifest::ConfigContract& contract : m.configs) {
    std::vector<ConfigIssue> issues = checkConfigContract(contract);
    plan.ConfigIssues.insert(plan.ConfigIssues.end(), issues.begin(), issues.end());
  }

  for (const manifest::Orphan& o : m.orphans) {
    // A relative orphan would be removed relative to the working directory.
    base::Result<std::string> target = resolveAbsoluteTarget(o.target);
    if (!target) return base::Fail(target.error());
    if (!seen.insert(*target).second) {
      return base::Fail(base::Errorf("orphan overlaps managed or duplicate target {}", *target));
    }
    plan.Orphans.push_back(OrphanPlan{*target, o.reason});
  }
  return plan;
}

void Runner::PrintPlan(const Plan& plan) const {
  std::ostream& out = *Out;
  const std::string installed = plan.CurrentRelease.empty() ? "-" : plan.CurrentRelease;
  out << fmt::format("[UP] installed={} available={}", installed, plan.ReleaseID);
  if (!plan.SVNRevision.empty()) out << " svn_revision=" << plan.SVNRevision;
  if (plan.FirstInstall) out << " (first install)";
  out << "\n";
  for (const FilePlan& f : plan.Files) {
    // Twelve of the digest's hex digits are enough to tell releases apart by eye; the plan keeps
    // the full text.
    out << fmt::format("{} {} sha256={} owner={} group={} mode={}", f.Action, f.Target,
                       f.NewSHA.substr(0, 12), f.Owner, f.Group, formatMode(f.Mode));
    // Negative ids come from PendingOwnership, so the names printed before this note have no ids
    // yet.
    if (f.UID < 0 || f.GID < 0) out << " (owner made by the first install)";
    out << "\n";
  }
  for (const ConfigIssue& issue : plan.ConfigIssues) {
    out << fmt::format("CONFIG {} {} {}\n", issue.Severity, issue.Path, issue.Message);
  }
  for (const ConfigMigration& mig : plan.ConfigMigrations) {
    out << fmt::format("CONFIG MIGRATE {} {} -> {} add={}\n", mig.Path, mig.FromSchema,
                       mig.ToSchema, fmt::join(mig.Added, ","));
  }
  for (const OrphanPlan& o : plan.Orphans) {
    if (o.Reason.empty()) {
      out << fmt::format("ORPHAN {}\n", o.Target);
    } else {
      out << fmt::format("ORPHAN {} ({})\n", o.Target, o.Reason);
    }
  }
}

}  // namespace torvex::serverinstall::updater
