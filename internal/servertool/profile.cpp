/*
 * Turns an access record and the configured roots into a sandbox profile. repositoryProfile takes
 * its promises from PromiseChoice, puts down the lock entry, and then lets each group of flags
 * append its paths in a fixed order. The two OwnUnveil predicates keep it from adding a directory
 * that an already granted root covers. They compare cleaned path text only, so symbolic links play
 * no part. The finished profile takes effect only once it is passed to one of the apply
 * operations.
 */
#include "internal/servertool/profile.hpp"

#include <string>
#include <utility>

#include "base/path.hpp"

namespace torvex::servertool {

using base::CleanPath;
using base::DirPath;
using base::IsAbsolute;
using base::JoinPath;
using obsandbox::Path;
using obsandbox::Profile;

// These are filled during dynamic initialization, so the constructor of a static object in another
// source file must not count on them.
std::function<base::Error(std::string_view)> sandboxBegin = obsandbox::Begin;
std::function<base::Error(std::string_view)> sandboxNarrow = obsandbox::Narrow;
std::function<base::Error(const Profile&)> sandboxApply = obsandbox::Apply;
std::function<base::Error(const Profile&, std::string_view)> sandboxApplyForExec =
    obsandbox::ApplyForExec;

namespace {

// True when `path` is `root` or lies below it; both already cleaned.
bool within(const std::string& root, const std::string& path) {
  // The added slash keeps siblings out: /var/results-archive starts with /var/results but not with
  // /var/results/.
  return path == root || path.starts_with(root + "/");
}

void add(Profile& profile, std::string_view label, std::string name, std::string_view perms) {
  profile.Paths.push_back(Path{std::string(label), std::move(name), std::string(perms)});
}

// The lookup result is dereferenced at once, so the label must be one that the fixed table knows.
void add_fixed(Profile& profile, std::string_view label) {
  profile.Paths.push_back(*obsandbox::FindFixedPath(label));
}

}  // namespace

// The order matters when several flags are set: SMTP together with worker yields the SMTP set,
// which has dns but no proc or exec. Flags such as needActivation do not count here, so a record
// that writes must also set write or one of the three flags tested before it.
std::string_view PromiseChoice(const toolAccess& access) {
  if (access.needSMTP) return obsandbox::kPromisesSMTP;
  if (access.needWorker) return obsandbox::kPromisesWorker;
  if (access.needSVN) return obsandbox::kPromisesSubversion;
  if (access.write) return obsandbox::kPromisesWrite;
  return obsandbox::kPromisesRead;
}

bool deletionArchiveNeedsOwnUnveil(std::string_view results_root, std::string_view archive_root) {
  if (archive_root.empty()) return false;
  const std::string results = CleanPath(results_root);
  // An empty results root cleans to ".", which covers nothing, so even a relative archive needs
  // its own entry.
  if (results == ".") return true;
  return !within(results, CleanPath(archive_root));
}

bool atomicFileParentNeedsOwnUnveil(std::string_view covered_root, std::string_view file_path) {
  if (file_path.empty()) return false;
  const std::string covered = CleanPath(covered_root);
  if (covered == ".") return true;
  // The parent is tested, not the file, because an atomic replacement creates a temporary file
  // beside the target and renames it, which needs rights on the directory.
  return !within(covered, DirPath(file_path));
}

Profile repositoryProfile(std::string_view onboarding_root, const toolAccess& access,
                          const activation::Config& activation, std::string_view results_root,
                          std::string_view deletion_archive_root,
                          std::string_view public_share_state_root) {
  Profile p;
  p.Name = access.name;
  p.Promises = std::string(PromiseChoice(access));

  // Stays "rw" even for records that only read, since they take the lock as well.
  add(p, "lock", JoinPath(onboarding_root, ".toolchain.lock"), "rw");

  static constexpr std::pair<onboarding::Area, std::string_view> kAreas[] = {
      {onboarding::AreaTickets, "tickets"},
      {onboarding::AreaOperations, "operations"},
      {onboarding::AreaAudit, "audit"},
  };
  // The name serves as both label and subdirectory. An areas value of 5 selects tickets and audit.
  for (const auto& [bit, dir] : kAreas) {
    if ((access.areas & bit) == 0) continue;
    add(p, dir, JoinPath(onboarding_root, dir), access.write ? "rwc" : "r");
  }

  if (access.needSMTP) {
    add_fixed(p, "resolver");
    add_fixed(p, "hosts");
  }

  if (access.needCapacityWriter) {
    // Both branches are views of strings the caller owns, so no temporary string is left dangling.
    const std::string_view gate_root =
        IsAbsolute(activation.Root) ? std::string_view(activation.Root) : onboarding_root;
    add(p, "capacity-writer-completion", JoinPath(gate_root, "capacity-active-writers"), "rwc");
    add(p, "state-observation-completion", JoinPath(gate_root, "state-observation"), "rwc");
  }

  if (access.needActivation) {
    const std::string& root = activation.Root;
    add(p, "activation", root, "rwc");
    // The root entry is already in place, so only a parent outside it is added. With root
    // /var/act, the file /etc/torvex/service-authz brings in /etc/torvex, while
    // /var/act/authorized_keys brings in nothing extra.
    if (atomicFileParentNeedsOwnUnveil(root, activation.AuthorizedKeysFile)) {
      add(p, "client-authorized-keys-parent", DirPath(activation.AuthorizedKeysFile), "rwc");
    }
    add(p, "client-authorized-keys", activation.AuthorizedKeysFile, "rwc");
    if (atomicFileParentNeedsOwnUnveil(root, activation.AuthzFile)) {
      add(p, "service-authz-parent", DirPath(activation.AuthzFile), "rwc");
    }
    add(p, "service-authz", activation.AuthzFile, "rwc");
    add(p, "session-root",
        activation.SessionRoot.empty() ? JoinPath(root, "sessions") : activation.SessionRoot,
        "rwc");
    // This file is optional. The two before it are added even when empty, which leaves an entry
    // for Validate to refuse.
    if (!activation.DataAuthzFile.empty()) {
      if (atomicFileParentNeedsOwnUnveil(root, activation.DataAuthzFile)) {
        add(p, "data-authz-parent", DirPath(activation.DataAuthzFile), "rwc");
      }
      add(p, "data-authz", activation.DataAuthzFile, "rwc");
    }
  }

  // An empty results root switches off the whole group, archives included.
  if (access.needRepoResults && !results_root.empty()) {
    add(p, "repository-results", std::string(results_root), "rwc");
    if (deletionArchiveNeedsOwnUnveil(results_root, deletion_archive_root)) {
      add(p, "repository-deletion-archive", std::string(deletion_archive_root), "rwc");
    }
    if (!access.rotationArchiveRoot.empty()) {
      add(p, "repository-rotation-archive", access.rotationArchiveRoot, "rwc");
    }
    // The archive predicate serves here as a plain "outside the results root" test; below that
    // root the share state is already covered by "rwc".
    if (deletionArchiveNeedsOwnUnveil(results_root, public_share_state_root)) {
      add(p, "public-share-state", std::string(public_share_state_root), "rwc");
    }
  }

  // Independent of the results group, so the same path can be listed twice, first "rwc" and then
  // "r".
  if (access.needPublicShareState && !public_share_state_root.empty()) {
    add(p, "public-share-state", std::string(public_share_state_root),
        access.publicShareStateWrite ? "rwc" : "r");
  }

  if (access.needRepositoryData && !access.repositoryRoot.empty()) {
    add(p, "repositories-parent", DirPath(access.repositoryRoot), "r");
    add(p, "repositories", access.repositoryRoot, "rwc");
    add(p, "svnadmin", access.svnAdminBinary, "rx");
    if (atomicFileParentNeedsOwnUnveil(access.repositoryRoot, access.repositoryAuthz)) {
      add(p, "repository-authz-parent", DirPath(access.repositoryAuthz), "rwc");
    }
    add(p, "repository-authz", access.repositoryAuthz, "rwc");
    // svnlook is left out when its path is empty, whereas an empty svnadmin path still gives an
    // entry.
    if (access.needRepoInspection && !access.svnLookBinary.empty()) {
      add(p, "svnlook", access.svnLookBinary, "rx");
    }
  }

  if (!access.capacityRoot.empty()) add(p, "demo-capacity", access.capacityRoot, "r");

  if (access.needLockGuards) add_fixed(p, "lock-guard-worker");

  if (access.needRealmAlias) {
    add(p, "service-working-copy-realms", JoinPath(activation.ServiceWorkingCopy, "admin/realms"),
        "r");
  }

  if (access.needSVN) {
    add(p, "service-working-copy-lock", JoinPath(activation.Root, ".service-wc.lock"), "rwc");
    add(p, "service-working-copy-parent", DirPath(activation.ServiceWorkingCopy), "r");
    add(p, "service-repository-parent", DirPath(activation.ServiceRepository), "r");
    add(p, "service-working-copy", activation.ServiceWorkingCopy, "rwc");
    add(p, "service-repository", activation.ServiceRepository, "rwc");
    add(p, "svn", activation.SVNBinary, "rx");
    // svn is run as a separate program, so its loader, libraries and system configuration must be
    // visible too.
    for (std::string_view label : {"null-device", "random", "loader", "loader-hints",
                                   "system-libraries", "local-libraries", "svn-system-config"}) {
      add_fixed(p, label);
    }
  }
  return p;
}

}  // namespace torvex::servertool
