/*
 * Turns spooled uploads into Subversion commits by running the svn tools on a temporary sparse
 * working copy. Both entry points follow one path: fix a base revision, check out the bare root at
 * it, bring in or create the parent directories, copy the spool files, schedule the new ones and
 * commit everything at once. The same base revision goes to the checkout, the updates and the node
 * lookups, so they describe one state of the repository. Errors return at once, and until the
 * final commit only the temporary working copy has been changed.
 */
#include "internal/mobileworker/svn_appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_runner.hpp"
#include "internal/mobileworker/temp_paths.hpp"
#include "internal/mobileworker/upload_copy.hpp"

namespace torvex::mobileworker {
namespace {

// The trailing space parts the marker from the message: "[!automatic@#!~] mobile append".
constexpr std::string_view kAutomaticMarker = "[!automatic@#!~] ";

// An output callback that takes what it is given and reports no error, for commands where only
// success matters.
base::Error Discarded(std::string_view) { return {}; }

base::Error Run(const base::Context& ctx, const std::string& tool, std::vector<std::string> args) {
  return runStream(ctx, Discarded, tool, std::move(args));
}

// The segments of a "/"-separated path that name something.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Dropping ".." instead of resolving it means the joined path cannot climb above its root: "/a
    // b//c/" gives "a b" and "c", and "a/../b" gives "a" and "b".
    if (!segment.empty() && segment != "." && segment != "..") out.emplace_back(segment);
    // Without a further slash, substr above has already taken the whole rest as the last segment.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string Under(const std::string& root, const std::vector<std::string>& segments) {
  std::string out = root;
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

base::Error NotDirectory(std::string_view path) {
  return base::Errorf("parent path {} is not a directory", base::quote(path));
}

// Brings every directory of `parent_path` into the working copy, making
// the missing ones; a working-copy entry is examined without following a
// link, so a link checked out in the way stops here.
base::Error ensureParent(const base::Context& ctx, const SVNReader& reader, const std::string& wc,
                         const std::string& repo_dir, std::string_view parent_path,
                         std::int64_t base_rev) {
  // Grows by one segment per round, for example "mobile-uploads" and then "mobile-uploads/a b".
  // Parents must come first, since svn can neither update nor create a directory whose parent is
  // absent from the working copy.
  std::string so_far;
  for (const std::string& segment : Segments(parent_path)) {
    so_far = so_far.empty() ? segment : so_far + "/" + segment;
    const std::string local = wc + "/" + so_far;
    struct stat st {};
    // Directories brought in by an earlier file of the same tree are found here, so shared parents
    // cost one lstat and no svn run.
    if (::lstat(local.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return NotDirectory(so_far);
      continue;
    }
    // Only a missing entry leads on to the repository; another failure says nothing about what is
    // there.
    if (errno != ENOENT) return base::SystemError("lstat " + local, errno);
    // The entry is absent locally either because the sparse checkout left it out or because it
    // does not exist yet, and only the repository can tell which.
    base::Result<StatResult> node = reader.Stat(ctx, repo_dir, so_far, base_rev);
    if (!node) return node.error();
    if (node->Found && node->Kind != "directory") return NotDirectory(so_far);
    // An existing directory is brought in without its children, while a missing one is created
    // locally and becomes part of the coming commit.
    if (node->Found) {
      if (base::Error err = Run(ctx, reader.svn(),
                                {"update", "-q", "--set-depth", "empty", "-r",
                                 std::to_string(base_rev), pegged(local)})) {
        return err;
      }
    } else if (base::Error err = Run(ctx, reader.svn(), {"mkdir", "-q", pegged(local)})) {
      return err;
    }
  }
  return {};
}

// Targets per svn command: a tree of thousands of files is scheduled in a
// few runs instead of three per file.
constexpr std::size_t kTargetsPerRun = 256;

// Runs `svn <command...> <targets in chunks>`, each target pegged.
base::Error RunOnTargets(const base::Context& ctx, const std::string& svn,
                         const std::vector<std::string>& command,
                         const std::vector<std::string>& targets) {
  // 600 targets make runs of 256, 256 and 88; an empty list makes no run. A failing run ends the
  // loop, leaving earlier chunks scheduled in the working copy only.
  for (std::size_t at = 0; at < targets.size(); at += kTargetsPerRun) {
    // Each run needs a fresh copy, because the arguments are moved away below.
    std::vector<std::string> args = command;
    const std::size_t end = std::min(targets.size(), at + kTargetsPerRun);
    for (std::size_t i = at; i < end; ++i) args.push_back(pegged(targets[i]));
    if (base::Error err = Run(ctx, svn, std::move(args))) return err;
  }
  return {};
}

// Sets one property on the targets, handing the value over in a file instead of on the command
// line. The temporary file lives until the function returns and so serves every chunk.
base::Error propset(const base::Context& ctx, const std::string& svn, const std::string& name,
                    std::string_view value, const std::vector<std::string>& targets) {
  base::Result<TempFile> file = TempFile::Make(tempRoot(), "torvex-propvalue");
  if (!file) return file.error();
  base::Error err = base::WriteAll(file->fd().get(), value);
  // The file is closed even after a failed write, and the write's error wins over the one from
  // closing. Closing before svn starts also brings out a late write error.
  if (base::Error closed = file->fd().close(); !err) err = closed;
  if (err) return err;
  return RunOnTargets(ctx, svn, {"propset", "-q", name, "--file", file->path()}, targets);
}

// Schedules new files with the two node properties every upload carries.
base::Error addNewFiles(const base::Context& ctx, const std::string& svn,
                        const std::vector<std::string>& targets) {
  if (targets.empty()) return {};
  // The add has to come first, since svn sets properties only on versioned paths.
  if (base::Error err = RunOnTargets(ctx, svn, {"add", "-q"}, targets)) return err;
  if (base::Error err = propset(ctx, svn, "svn:needs-lock", "*", targets)) return err;
  return propset(ctx, svn, "torvex:append-only", "*", targets);
}

// Commits the whole working copy and reads the new revision from svn's output, which is why this
// command runs without -q. The request id is set as part of the commit itself, so the revision
// never exists without it. An error from reading the receipt does not prove that nothing was
// committed.
base::Result<std::int64_t> commitRevision(const base::Context& ctx, const std::string& svn,
                                          const std::string& wc, const std::string& message,
                                          const std::string& request_id) {
  base::Result<std::string> out = output(
      ctx, svn,
      {"commit", pegged(wc), "-m", message, "--with-revprop", "torvex:request-id=" + request_id});
  if (!out) return base::Fail(out.error());
  return parseCommitReceipt(*out);
}

// Depth "empty" fetches the root directory alone, however large the repository is; later steps add
// what they touch.
base::Error checkout(const base::Context& ctx, const std::string& svn, const std::string& repo_dir,
                     std::int64_t base_rev, const std::string& wc) {
  return Run(ctx, svn,
             {"checkout", "-q", "--depth", "empty", "-r", std::to_string(base_rev),
              pegged(fileURLAt(repo_dir, ""), base_rev), wc});
}

// The repository path of a tree file: the parent and the file's own path,
// both trimmed of "/".
std::string treeRepoPath(std::string_view parent_path, std::string_view rel_path) {
  // "/mobile-uploads/" with "/d1/new.txt" gives "mobile-uploads/d1/new.txt", and an empty parent
  // leaves the file's own path without a leading slash.
  const std::string_view parent = trimSlashes(parent_path);
  const std::string_view rel = trimSlashes(rel_path);
  return parent.empty() ? std::string(rel) : std::string(parent) + "/" + std::string(rel);
}

base::Result<base::Fd> OpenDestination(const std::string& destination) {
  // O_NOFOLLOW makes a link at the last component fail with ELOOP, and O_TRUNC keeps no tail of a
  // longer old file.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  base::Result<base::Fd> fd = base::OpenFile(destination, kFlags, 0666);
  if (fd || !fd.error().is(base::ErrPermission)) return fd;
  // A file under svn:needs-lock is checked out read-only; only a regular
  // file, examined without following a link, is made writable.
  struct stat st {};
  // For anything but a regular file the caller gets the first permission error back.
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  // The flag also covers a link that took the file's place after the lstat.
  if (::fchmodat(AT_FDCWD, destination.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::SystemError("chmod " + destination, errno));
  }
  return base::OpenFile(destination, kFlags, 0666);
}

}  // namespace

// A cross cast between two unrelated bases: it finds the marker on the object's real class
// although Committer does not mention it.
bool hasRecoveryFence(const Committer& committer) {
  return dynamic_cast<const RecoveryFenced*>(&committer) != nullptr;
}

std::string commitLog(std::string_view message, bool automatic) {
  return automatic ? std::string(kAutomaticMarker) + std::string(message) : std::string(message);
}

// The source is opened and measured before the destination is touched, because opening the
// destination truncates it. A refused spool file therefore leaves the old content alone.
base::Error copyFile(const std::string& source, const std::string& destination) {
  base::Result<base::Fd> in = base::OpenFile(source, O_RDONLY);
  if (!in) return in.error();
  struct stat st {};
  // Measuring the open descriptor ties the size to the very file that is read, even if the path is
  // replaced meanwhile.
  if (::fstat(in->get(), &st) != 0) return base::SystemError("fstat " + source, errno);
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > kMaxCommitBytes) {
    return errUploadLimit;
  }
  base::Result<base::Fd> out = OpenDestination(destination);
  if (!out) return out.error();
  struct stat dst {};
  if (::fstat(out->get(), &dst) != 0) return base::SystemError("fstat " + destination, errno);
  // O_NOFOLLOW turns away links only; other kinds, such as a device, are stopped here before a
  // byte is written.
  if (!S_ISREG(dst.st_mode)) {
    return base::Errorf("copy destination {} is not a regular file", base::quote(destination));
  }
  base::Result<std::int64_t> copied =
      copyUploadBytes(base::FdSink(out->get()), base::FdSource(in->get()), st.st_size);
  if (!copied) return copied.error();
  // A count that differs from the measured size means that the spool file changed under the copy,
  // so it must not be committed.
  if (*copied != st.st_size) return errTreePayloadCorrupt;
  // Syncing and closing report delayed write errors now, while the commit can still be stopped.
  if (::fsync(out->get()) != 0) return base::SystemError("fsync " + destination, errno);
  return out->close();
}

// Runs from cheap to costly: the list itself, then one stat per spool file, then a repository
// query per replaced file.
base::Result<std::int64_t> checkTreeBudget(const base::Context& ctx, const AppendReader& reader,
                                           const std::string& repo_dir,
                                           const std::string& parent_path,
                                           const std::vector<TreeFile>& files) {
  if (files.empty() || files.size() > kMaxTreeFiles) return base::Fail(errUploadLimit);
  const std::int64_t base_rev = files.front().BaseRevision;
  if (base_rev < 0) return base::Fail(base::Error::New("invalid mobile write base revision"));
  // The tree is checked out at a single revision, so files checked against different ones cannot
  // share a commit.
  for (const TreeFile& f : files) {
    if (f.BaseRevision != base_rev) {
      return base::Fail(base::Error::New("mixed mobile write base revisions"));
    }
  }
  std::int64_t added = 0;
  for (const TreeFile& f : files) {
    struct stat st {};
    if (::stat(f.SpoolPath.c_str(), &st) != 0) {
      return base::Fail(base::SystemError("stat " + f.SpoolPath, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return base::Fail(errUploadLimit);
    // The sum is tested after each file: 1 GiB followed by 1 GiB plus one byte is refused at the
    // second.
    added += st.st_size;
    if (added > kMaxCommitBytes) return base::Fail(errUploadLimit);
  }
  std::int64_t replaced = 0;
  // Replaced bytes have a budget of their own, so 1 GiB of new content over a 2 GiB file passes.
  for (const TreeFile& f : files) {
    if (!f.Replace) continue;
    base::Result<std::int64_t> size =
        reader.FileSize(ctx, repo_dir, treeRepoPath(parent_path, f.RelPath), base_rev);
    if (!size) return base::Fail(size.error());
    if (*size < 0) return base::Fail(errUploadLimit);
    replaced += *size;
    if (replaced > kMaxCommitBytes) return base::Fail(errUploadLimit);
  }
  return base_rev;
}

// Adds one new file on top of the head as read at the start. The name is not looked up first: if
// it already exists at the base revision, the sparse working copy does not show it and svn refuses
// the commit.
base::Result<std::int64_t> SVNAppender::AppendFile(
    const base::Context& ctx, const std::string& repo_dir, const std::string& parent_path,
    const std::string& file_name, const std::string& spool_path, const std::string& request_id,
    bool automatic) const {
  const SVNReader reader = this->reader();
  base::Result<std::int64_t> base_rev = reader.Youngest(ctx, repo_dir);
  if (!base_rev) return base_rev;
  base::Result<TempDir> wc = TempDir::Make("torvex-mobile-wc-");
  if (!wc) return base::Fail(wc.error());
  const std::string svn = reader.svn();
  if (base::Error err = checkout(ctx, svn, repo_dir, *base_rev, wc->path())) return base::Fail(err);
  if (base::Error err = ensureParent(ctx, reader, wc->path(), repo_dir, parent_path, *base_rev)) {
    return base::Fail(err);
  }
  // Splitting by the same rule as ensureParent puts the target into exactly the directory prepared
  // there.
  std::vector<std::string> segments = Segments(parent_path);
  segments.push_back(file_name);
  const std::string target = Under(wc->path(), segments);
  if (base::Error err = copyFile(spool_path, target)) return base::Fail(err);
  if (base::Error err = addNewFiles(ctx, svn, {target})) return base::Fail(err);
  return commitRevision(ctx, svn, wc->path(), commitLog("mobile append", automatic), request_id);
}

base::Result<std::int64_t> SVNAppender::CommitTree(
    const base::Context& ctx, const std::string& repo_dir, const std::string& parent_path,
    const std::vector<TreeFile>& files, const std::string& request_id, bool automatic) const {
  const SVNReader reader = this->reader();
  // Nothing to commit: the head is returned without a working copy being made.
  if (files.empty()) {
    base::Result<std::string> out = output(ctx, reader.svnlook(), {"youngest", "--", repo_dir});
    if (!out) return base::Fail(out.error());
    return firstRevisionNumber(*out);
  }
  // The budget comes before the checkout, so a refused tree starts no svn checkout and leaves no
  // working copy.
  base::Result<std::int64_t> base_rev = checkTreeBudget(ctx, reader, repo_dir, parent_path, files);
  if (!base_rev) return base_rev;
  base::Result<TempDir> wc = TempDir::Make("torvex-mobile-tree-");
  if (!wc) return base::Fail(wc.error());
  const std::string svn = reader.svn();
  if (base::Error err = checkout(ctx, svn, repo_dir, *base_rev, wc->path())) return base::Fail(err);
  std::vector<std::string> added;
  for (const TreeFile& f : files) {
    const std::string repo_path = treeRepoPath(parent_path, f.RelPath);
    const std::size_t slash = repo_path.rfind('/');
    // Without a slash the file lies in the root, which the checkout has already provided.
    if (slash != std::string::npos) {
      if (base::Error err = ensureParent(ctx, reader, wc->path(), repo_dir,
                                         repo_path.substr(0, slash), *base_rev)) {
        return base::Fail(err);
      }
    }
    const std::string target = Under(wc->path(), Segments(repo_path));
    // Fetching the old file first makes the copy a modification, which keeps its history and
    // properties. It has to precede the copy, as the new content would otherwise lie in the way as
    // an unversioned file.
    if (f.Replace) {
      if (base::Error err = Run(ctx, svn,
                                {"update", "-q", "--set-depth", "empty", "-r",
                                 std::to_string(*base_rev), pegged(target)})) {
        return base::Fail(err);
      }
    }
    if (base::Error err = copyFile(f.SpoolPath, target)) return base::Fail(err);
    // Only new files are collected, so replaced ones keep their properties untouched; scheduling
    // after the loop lets them share svn runs.
    if (!f.Replace) added.push_back(target);
  }
  if (base::Error err = addNewFiles(ctx, svn, added)) return base::Fail(err);
  return commitRevision(ctx, svn, wc->path(), commitLog("mobile tree ingest", automatic),
                        request_id);
}

}  // namespace torvex::mobileworker
