// finish of a swap journal: the recovery state machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/path.hpp"
#include "internal/svnrotate/files.hpp"
#include "internal/svnrotate/guard.hpp"
#include "internal/svnrotate/journal.hpp"

namespace torvex::svnrotate {

const base::Error ErrStagingNotPlain = base::Error::New("swap staging directory is not plain");
const base::Error ErrIdentitiesConflict =
    base::Error::New("swap generation identities conflict; no recovery mutation performed");
const base::Error ErrArchiveArtifactChanged = base::Error::New("archive artifact changed");

namespace {

base::Error renameDir(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::SystemError("rename " + from + " " + to, errno);
  }
  return {};
}

// An entry already at `to` counts as done, so a repeated finish passes over links it made before.
// Its contents are not compared here, which is why the caller hashes the target afterwards. A name
// that appears between lstat and linkat gives EEXIST, and that is returned as an error.
base::Error linkIfAbsent(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::SystemError("lstat " + to, errno);
  for (;;) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return {};
    if (errno != EINTR) return base::SystemError("link " + from + " " + to, errno);
  }
}

// The text depends on the metadata alone, so a repeated finish builds the same bytes again. An
// OldHead of 41 reads "Head: r41".
std::string frozenNotice(const Meta& meta) {
  return "Frozen Torvex repository generation.\nTag: " + meta.Tag + "\nUUID: " + meta.OldUUID +
         "\nHead: r" + std::to_string(meta.OldHead) +
         "\nCommits are permanently blocked by hooks/pre-commit.\n";
}

}  // namespace

// Rolls the swap forward from wherever it stopped. The UUIDs found on disk select the renames
// still to do, not a stored step number. The journal is unlinked last, so an error before that
// leaves it in place for another call.
base::Error swapRecord::finish(const std::string& archive) const {
  const std::string& archived = meta.ArchiveDir;
  const std::string staged_path = staged();
  if (base::Error err = refuseArchiveGeneration({Repo, archived, staged_path})) return err;

  base::Result<std::string> hot = uuidIfPresent(Repo);
  if (!hot) return hot.error();
  base::Result<std::string> old = uuidIfPresent(archived);
  if (!old) return old.error();
  struct stat wst {};
  // A missing Work passes this test, because an earlier run may have removed it and then stopped
  // before unlinking the journal. A symbolic link is refused, since lstat does not follow it.
  if (::lstat(Work.c_str(), &wst) == 0) {
    if (!S_ISDIR(wst.st_mode)) return ErrStagingNotPlain;
  } else if (errno != ENOENT) {
    return base::SystemError("lstat " + Work, errno);
  }
  base::Result<std::string> staged_uuid = uuidIfPresent(staged_path);
  if (!staged_uuid) return staged_uuid.error();

  const std::string& o = meta.OldUUID;
  const std::string& n = meta.NewUUID;
  // With old UUID O and new UUID N, the triple (hot, archived, staged) is (O, empty, N) before any
  // rename, (empty, O, N) between the two, and (N, O, empty) after both. Any other mix, such as
  // (N, O, N), returns before anything is moved.
  const bool state_a = *hot == o && old->empty() && *staged_uuid == n;
  const bool state_b = hot->empty() && *old == o && *staged_uuid == n;
  const bool state_c = *hot == n && *old == o && staged_uuid->empty();
  if (!state_a && !state_b && !state_c) return ErrIdentitiesConflict;

  // Every artifact is checked before the first rename, so a failure here leaves the generations
  // where they were.
  for (const auto& [name, hash] : Artifacts) {
    if (base::Error err = checkArtifactSource(Work, archive, name, hash)) return err;
  }
  if (state_a) {
    if (base::Error err = renameDir(Repo, archived)) return err;
    if (base::Error err = syncSwapDirs(Repo, archive, Work)) return err;
    checkpoint("archived");
  }
  // The first rename must come before this one because it frees the Repo path. An interrupted swap
  // in state_b enters here, and state_c skips both renames.
  if (state_a || state_b) {
    if (base::Error err = renameDir(staged_path, Repo)) return err;
    if (base::Error err = syncSwapDirs(Repo, archive, Work)) return err;
    checkpoint("installed");
  }
  for (const auto& [name, hash] : Artifacts) {
    const std::string target = base::JoinPath(archive, name);
    if (base::Error err = linkIfAbsent(base::JoinPath(Work, name), target)) return err;
    // The target is hashed rather than the source, since linkIfAbsent may have accepted a file
    // that was already there under this name.
    base::Result<std::string> got = artifactHash(target);
    if (!got) return got.error();
    if (*got != hash) return ErrArchiveArtifactChanged;
  }
  if (base::Error err = fsyncDir(archive)) return err;
  checkpoint("artifacts");

  base::Result<std::string> meta_text = base::json::EncodeIndented(meta);
  if (!meta_text) return meta_text.error();
  if (base::Error err =
          publishBytes(base::JoinPath(archive, meta.Tag + ".meta.json"), *meta_text + "\n", 0640)) {
    return err;
  }
  checkpoint("metadata");

  // In all three states the old generation is at its archive path by now, so the notice can be
  // placed inside it.
  if (base::Error err = publishBytes(base::JoinPath(archived, kFrozenName), frozenNotice(meta),
                                     0444)) {
    return err;
  }
  if (base::Error err = fsyncDir(archived)) return err;
  if (base::Error err = fsyncDir(archive)) return err;
  checkpoint("frozen");

  std::error_code ec;
  // remove_all reports no error for a path that is already gone, so a repeat after this step gets
  // through.
  std::filesystem::remove_all(Work, ec);
  if (ec) return base::SystemError("remove " + Work, ec.value());
  checkpoint("cleaned");

  const std::string journal = swapPath(Repo, archive);
  // While the journal exists, pendingGeneration::settle leaves the generations alone, so it goes
  // only after all other work has succeeded. One already gone counts as removed.
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + journal, errno);
  }
  return fsyncDir(archive);
}

}  // namespace torvex::svnrotate
