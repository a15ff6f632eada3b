/*
 * Takes changed files through "svn add" and then a single commit, and undoes them when either step
 * fails. Paths are cleaned and filtered first; the list that remains drives the adding, the choice
 * of commit targets and the rollback. Between adding and committing, "svn status" is asked which
 * parent directories are newly scheduled, because that is known just after the adds have run.
 */
#include "pkg/repoworker/svn_publish.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/svn_command.hpp"

namespace torvex::repoworker {

namespace {

bool Absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The added slash makes the match end at a path component: with root /wc, /wc/a is inside and
// /wc-other/a is not. Both arguments must be cleaned already.
bool Within(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

std::string Parent(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Error SVNPublishRunner::Publish(const base::Context& ctx,
                                      const std::vector<std::string>& paths,
                                      const std::string& message) const {
  if (!Absolute(SVN) || !Absolute(WorkingCopy)) {
    return base::Error::New("svn publisher paths must be absolute");
  }
  const std::string root = base::CleanPath(WorkingCopy);
  std::vector<std::string> commit_list;
  for (const std::string& given : paths) {
    // Cleaning comes before the test, so /wc/../x turns into /x and cannot pass as inside by its
    // prefix.
    std::string path = base::CleanPath(given);
    // Files kept elsewhere (a data authz file, say) are not the working copy's.
    if (!Within(path, root)) continue;
    // Listed before the add runs, so that a path whose own add fails is rolled back too.
    commit_list.push_back(path);
    SvnOutcome add =
        RunSvn(ctx, SVN,
               {"add", "--force", "--parents", "--non-interactive", "--no-auth-cache", "--", path});
    if (add.error) {
      rollback(commit_list);
      return base::Wrapf(add.error, "svn add authority: {1}: {0}", add.output);
    }
  }
  // Must come before the commit: without targets, svn would commit the current directory.
  if (commit_list.empty()) return {};

  std::vector<std::string> args = {"commit",          "--depth", "empty", "--non-interactive",
                                   "--no-auth-cache", "-m",      message, "--"};
  for (std::string& target : commitTargets(ctx, root, commit_list))
    args.push_back(std::move(target));
  SvnOutcome commit = RunSvn(ctx, SVN, args);
  if (commit.error) {
    rollback(commit_list);
    return base::Wrapf(commit.error, "svn commit authority: {1}: {0}", commit.output);
  }
  return {};
}

std::vector<std::string> SVNPublishRunner::commitTargets(
    const base::Context& ctx, const std::string& root,
    const std::vector<std::string>& commit_list) const {
  // A commit of depth "empty" takes a directory scheduled for addition only
  // when it is named itself.
  std::vector<std::string> added;
  std::map<std::string, bool> known;  // directory -> scheduled for addition
  for (const std::string& path : commit_list) {
    // Climbs from the innermost directory and stops below the root: /wc/a/b/f asks about /wc/a/b,
    // then /wc/a. The map spares a second svn call for parents that files share.
    for (std::string dir = Parent(path); dir != root && Within(dir, root); dir = Parent(dir)) {
      auto [it, fresh] = known.try_emplace(dir, false);
      if (!fresh) continue;
      SvnOutcome status =
          RunSvn(ctx, SVN,
                 {"status", "--depth", "empty", "--non-interactive", "--no-auth-cache", "--", dir});
      // The first column of a status line is "A" for a scheduled addition; an unchanged directory
      // prints nothing.
      if (!status.error && !status.output.empty() && status.output.front() == 'A') {
        it->second = true;
        added.push_back(dir);
      }
    }
  }
  std::reverse(added.begin(), added.end());
  std::vector<std::string> targets = added;
  for (const std::string& path : commit_list) {
    if (std::find(targets.begin(), targets.end(), path) == targets.end()) targets.push_back(path);
  }
  return targets;
}

void SVNPublishRunner::rollback(const std::vector<std::string>& paths) const {
  // Its own context: the clean-up must finish even when the caller's ended.
  const base::Context ctx = base::Background();
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    (void)RunSvn(ctx, SVN, {"revert", "-R", "--non-interactive", "--no-auth-cache", "--", *it});
    SvnOutcome status = RunSvn(
        ctx, SVN, {"status", "--no-ignore", "--non-interactive", "--no-auth-cache", "--", *it});
    // Empty output means the path matches its committed state, so there is nothing to remove.
    if (status.error || status.output.empty()) continue;
    // A reverted addition is left unversioned.
    if (status.output.front() == '?' || status.output.front() == 'I') {
      // The error code overload does not throw, so a failed removal cannot replace the svn error
      // that Publish is about to return.
      std::error_code ec;
      std::filesystem::remove_all(*it, ec);
    }
  }
}

}  // namespace torvex::repoworker
