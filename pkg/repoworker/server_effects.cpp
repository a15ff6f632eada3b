/*
 * Carries a repository through creation, activation, quota marking and clean-up, pairing a tree
 * under RepositoriesRoot with its record at the authority publisher. Creation builds the tree
 * under a staging name and renames it into place last, so an interrupted run can resume from what
 * is on disk. Both clean-up paths settle the authority first and remove the tree after it.
 * Publisher abilities beyond Publish and Delete are looked up with dynamic_cast at the call, and a
 * publisher without one yields an error. A base::Error that tests true is a failure.
 */
#include "pkg/repoworker/server_effects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/realm_quota.hpp"

namespace torvex::repoworker {

namespace {

// Looks at the first character alone: "/srv/repos" passes, while "repos" and an empty, unset field
// do not. Nothing is normalised, so "/a/../b" passes too.
bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

base::Error requireAuthority(const std::shared_ptr<const AuthorityPublisher>& authority) {
  return authority ? base::Error{} : base::Error::New("authority publisher is required");
}

// Removes a tree without following links inside it; a missing tree is done.
base::Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::SystemError("remove " + path, ec.value());
  return {};
}

}  // namespace

std::string svnserveConf(const std::string& data_authz_file) {
  return "[general]\nanon-access = none\nauth-access = write\nauthz-db = " + data_authz_file +
         "\n";
}

base::Error ServerEffects::CreateFSFS(const base::Context& ctx, const std::string& repo_id,
                                      const std::string& operation_id) const {
  if (!absolute(SVNAdmin) || !absolute(RepositoriesRoot)) {
    return base::Error::New("svnadmin and repositories root must be absolute");
  }
  if (base::Error err = requireAuthority(Authority)) return err;
  // Makes one level only, so the parent must already exist. EEXIST is the usual answer once the
  // root is there.
  if (::mkdir(RepositoriesRoot.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SystemError("mkdir " + RepositoriesRoot, errno);
  }

  const std::string target = RepositoriesRoot + "/" + repo_id;
  // The rename below comes after every other change to a new tree, so one that got its name that
  // way already has its configuration. Only the guards are put back here.
  if (validRepo(target)) {
    if (LockGuardExecutable.empty()) return {};
    return InstallLockGuards(target, LockGuardExecutable);
  }

  // The operation ID in the name lets a repeat of the same operation find its own leftover. A
  // valid leftover skips svnadmin, but the configuration and guards are written again, since the
  // earlier run may have stopped before either.
  const std::string staging = RepositoriesRoot + "/.creating-" + operation_id;
  if (!validRepo(staging)) {
    struct stat st {};
    // With lstat a dangling link also counts as something in the way and is not handed to
    // svnadmin. The leftover is not deleted, so the operation keeps failing until somebody removes
    // it.
    if (::lstat(staging.c_str(), &st) == 0) {
      return base::Error::New("invalid repository staging path exists");
    }
    if (errno != ENOENT) return base::SystemError("lstat " + staging, errno);
    base::Command cmd;
    cmd.path = SVNAdmin;
    cmd.args = {"create", staging};
    cmd.env = base::CurrentEnvironment();
    cmd.stdout_to = base::Output::Capture(64 * 1024);
    cmd.stderr_to = base::Output::Capture(64 * 1024);
    base::Result<base::CommandResult> run = cmd.run(ctx);
    // Failure comes in two layers: no result at all, or a command that ran and reported an error.
    // The second has output to quote, as in "svnadmin create: exit status 2: disk full".
    if (!run) return base::Error::Wrapping(run.error(), "svnadmin create: " + run.error().text() + ": ");
    if (base::Error err = run->error()) {
      return base::Error::Wrapping(err, "svnadmin create: " + err.text() + ": " +
                                            run->stdout_data + run->stderr_data);
    }
  }

  if (!absolute(DataAuthzFile)) return base::Error::New("data authz path must be absolute");
  const std::string conf = staging + "/conf/svnserve.conf";
  {
    // O_TRUNC drops whatever svnadmin or an earlier attempt wrote, so a resumed run ends with the
    // same text. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    base::Result<base::Fd> fd = base::OpenFile(conf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return fd.error();
    if (base::Error err = base::WriteAll(fd->get(), svnserveConf(DataAuthzFile))) return err;
    // The configuration's bytes must be on disk before the rename gives the tree its final name;
    // otherwise a crash could leave a named repository with an empty or partial file.
    if (::fsync(fd->get()) != 0) return base::SystemError("fsync " + conf, errno);
    if (base::Error err = fd->close()) return err;
  }
  if (!LockGuardExecutable.empty()) {
    if (base::Error err = InstallLockGuards(staging, LockGuardExecutable)) return err;
  }
  // Staging and target share a parent directory, so the rename is a single step and nobody sees a
  // half-built target. It can fail because another run put its tree there first, which counts as
  // success if that tree is valid. errno is saved beforehand because validRepo may change it.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int e = errno;
    if (validRepo(target)) return {};
    return base::SystemError("rename " + staging + " " + target, e);
  }
  // Syncing the parent makes the new directory entry itself survive a crash.
  return durable::SyncDirectory(RepositoriesRoot);
}

base::Error ServerEffects::PublishAuthority(const base::Context& ctx, const std::string& repo_id,
                                            const std::string& realm_id, const std::string& name,
                                            const std::string& url,
                                            const std::string& purpose) const {
  if (base::Error err = requireAuthority(Authority)) return err;
  return Authority->Publish(ctx, repo_id, realm_id, name, url, purpose);
}

base::Error ServerEffects::RollbackCreate(const base::Context& ctx, const std::string& repo_id,
                                          const std::string& realm_id) const {
  if (!absolute(RepositoriesRoot) || !Authority) {
    return base::Error::New("repository rollback is incomplete");
  }
  if (!base::ParseUuidIdentifier(repo_id)) {
    return base::Error::New("repository rollback repo ID is invalid");
  }
  // A publication whose commit failed leaves no canonical record behind:
  // there is nothing to withdraw, and the tree must still go.
  bool withdraw = true;
  // A publisher that cannot look records up leaves withdraw true and gets the Delete call. A
  // failed lookup returns with the tree untouched, because it has not shown that the record is
  // absent.
  if (const auto* lookup = dynamic_cast<const CanonicalRecordLookup*>(Authority.get())) {
    base::Result<bool> exists = lookup->HasCanonicalRecord(repo_id);
    if (!exists) {
      return base::Error::Wrapping(exists.error(),
                                   "withdraw failed repository authority: " + exists.error().text());
    }
    withdraw = *exists;
  }
  if (withdraw) {
    if (base::Error err = Authority->Delete(ctx, repo_id, realm_id)) {
      return base::Error::Wrapping(err, "withdraw failed repository authority: " + err.text());
    }
  }
  const std::string target = RepositoriesRoot + "/" + repo_id;
  // A second check before a recursive delete: with root "/srv/repos", the target must reduce to
  // exactly repo_id, with no extra component or "..".
  if (std::filesystem::path(target).lexically_relative(RepositoriesRoot).string() != repo_id) {
    return base::Error::New("repository rollback path escapes root");
  }
  // A missing tree is no error, so a rollback that stopped after the withdrawal can be repeated.
  if (base::Error err = removeTree(target)) return err;
  return durable::SyncDirectory(RepositoriesRoot);
}

base::Error ServerEffects::WithdrawAuthority(const base::Context& ctx, const std::string& repo_id,
                                             const std::string& realm_id) const {
  if (base::Error err = requireAuthority(Authority)) return err;
  return Authority->Delete(ctx, repo_id, realm_id);
}

base::Error ServerEffects::AuthorizeDelete(const base::Context& ctx, const std::string& repo_id,
                                           const std::string& realm_id) const {
  // dynamic_cast of a null pointer gives null, so an unset Authority gets the same error as a
  // publisher lacking the interface. Activate and RefreshUploadProjection rely on this too.
  const auto* authority = dynamic_cast<const DeleteAuthority*>(Authority.get());
  if (!authority) {
    return base::Error::New("authority publisher cannot authorize repository deletion");
  }
  return authority->AuthorizeDelete(ctx, repo_id, realm_id);
}

base::Error ServerEffects::Activate(const base::Context& ctx, const std::string& repo_id,
                                    const std::string& realm_id) const {
  const auto* authority = dynamic_cast<const ActivationAuthority*>(Authority.get());
  if (!authority) return base::Error::New("authority publisher cannot activate repositories");
  return authority->Activate(ctx, repo_id, realm_id);
}

base::Error ServerEffects::MarkRealmQuota(const base::Context&, const std::string& repo_id,
                                          const std::string& realm_id) const {
  // Zero or less means no quota, and success is returned before the other settings or the ID are
  // looked at.
  if (RealmQuotaBytes < 1) return {};
  if (LockGuardExecutable.empty() || !absolute(RepositoriesRoot)) {
    return base::Error::New(
        "realm quota requires the worker hook executable and repositories root");
  }
  if (!base::ParseUuidIdentifier(repo_id)) {
    return base::Error::New("realm quota repo_id must be a UUID");
  }
  return InstallRealmQuota(RepositoriesRoot + "/" + repo_id, LockGuardExecutable, realm_id,
                           RealmQuotaBytes);
}

base::Error ServerEffects::RefreshUploadProjection(const base::Context& ctx) const {
  const auto* rebuilder = dynamic_cast<const GrantAuthorityRebuilder*>(Authority.get());
  if (!rebuilder) return base::Error::New("upload authority rebuild unavailable");
  return rebuilder->RebuildGrantAuthority(ctx);
}

base::Error ServerEffects::PruneAbandonedCreate(const base::Context& ctx,
                                                const std::string& repo_id,
                                                const std::string& realm_id,
                                                const std::string& operation_id) const {
  if (!absolute(RepositoriesRoot) || !Authority) {
    return base::Error::New("abandoned repository cleanup is incomplete");
  }
  if (!base::ParseUuid(repo_id)) return base::Error::New("abandoned repository repo ID is invalid");
  if (!base::ParseUuid(operation_id)) {
    return base::Error::New("abandoned repository operation ID is invalid");
  }
  // Checked before PrepareDelete, so that a publisher unable to finish the job never causes the
  // commit hook to be blocked.
  const auto* authority = dynamic_cast<const AbandonedAuthority*>(Authority.get());
  if (authority == nullptr) {
    return base::Error::New("authority publisher cannot prune abandoned repositories");
  }
  const std::string target = RepositoriesRoot + "/" + repo_id;
  if (std::filesystem::path(target).lexically_relative(RepositoriesRoot).string() != repo_id) {
    return base::Error::New("abandoned repository path escapes root");
  }
  // Commits have to be blocked before the youngest revision is read. In the other order a commit
  // could land between the check and the removal and be lost with the tree.
  if (base::Error err = PrepareDelete(ctx, repo_id, operation_id)) {
    return base::Wrapf(err, "block abandoned repository commits: {}");
  }
  // Without a valid repository there is no revision to ask for, and the clean-up goes straight on
  // to the authority and whatever remains at the path.
  if (validRepo(target)) {
    if (!absolute(SVNLook)) {
      return base::Error::New("svnlook path must be absolute for abandoned repository cleanup");
    }
    base::Command cmd;
    cmd.path = SVNLook;
    cmd.args = {"youngest", target};
    cmd.env = base::CurrentEnvironment();
    cmd.stdout_to = base::Output::Capture(64 * 1024);
    cmd.stderr_to = base::Output::Capture(64 * 1024);
    base::Result<base::CommandResult> run = cmd.run(ctx);
    base::Error failed = run ? run->error() : run.error();
    // Standard error is appended on purpose of the check below: any extra text makes the number
    // unparsable and stops the clean-up. The string needs a name because text is only a view into
    // it.
    const std::string output = run ? run->stdout_data + run->stderr_data : std::string();
    const std::string_view text = base::TrimSpace(output);
    if (failed) {
      return base::Wrapf(failed, "verify abandoned repository revision: {}: {}", std::string(text));
    }
    std::int64_t youngest = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), youngest);
    // The whole trimmed output must be one non-negative number. "0\n" becomes "0" and passes; "0
    // warning" stops short of the end, and "-1" parses but is refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || youngest < 0) {
      return base::Error::New(
          "svnlook returned invalid youngest revision during abandoned cleanup");
    }
    // A new repository starts at revision 0, so anything higher means a commit was made. The hook
    // is put back because the repository stays in use; if that fails too, both errors are
    // returned.
    if (youngest > 0) {
      base::Error refused =
          base::Errorf("abandoned repository advanced to r{}; refusing cleanup", youngest);
      if (base::Error restore = RestoreDelete(ctx, repo_id, operation_id)) {
        return base::Error::Join(
            {refused, base::Wrapf(restore, "restore repository commit hook: {}")});
      }
      return refused;
    }
  }
  // If this fails the tree is still there and commits remain blocked, so the clean-up can be tried
  // again.
  if (base::Error err = authority->PruneAbandoned(ctx, repo_id, realm_id)) {
    return base::Wrapf(err, "withdraw abandoned repository authority: {}");
  }
  if (base::Error err = removeTree(target)) return err;
  return durable::SyncDirectory(RepositoriesRoot);
}

}  // namespace torvex::repoworker
