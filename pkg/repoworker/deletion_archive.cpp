/*
 * Keeps a deleted repository as a Subversion dump plus a JSON record for a retention period, and
 * manages that pair until it expires. Deletion dumps the repository, proves the dump by loading it
 * into a scratch repository, hashes it, writes the record and only then removes the tree. The
 * record is written last, so its presence marks a verified dump and an interrupted run can be
 * repeated with the same IDs. Promotion turns the retention deadline into a download deadline and
 * moves deletion later, the recovery functions describe and open the dump, and the reaper removes
 * expired pairs.
 */
#include "pkg/repoworker/deletion_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/deletion_commands.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/repository_ownership_unix.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 9999-12-31T23:59:59Z
constexpr std::int64_t kLatestRecordSeconds = 253402300799;
// Bound for the standard error kept from one tool run.
constexpr std::size_t kStderrLimit = 64 * 1024;

// One message for all rule violations; the field name reported by the validator is dropped.
base::Error invalidMeta() { return base::Error::New("repository deletion archive metadata is invalid"); }

// A relative root would depend on the process's working directory. The empty check comes first
// because front() on an empty string is undefined.
base::Error checkRoot(const std::string& root) {
  if (root.empty() || root.front() != '/') {
    return base::Error::New("repository deletion archive root must be absolute");
  }
  return {};
}

// Both IDs become parts of file names and paths, so callers check them before building any.
base::Error checkIDs(const std::string& repo_id, const std::string& operation_id) {
  if (!base::ParseUuidIdentifier(repo_id)) return base::Error::New("repository ID must be UUID");
  if (!base::ParseUuidIdentifier(operation_id)) {
    return base::Error::New("repository deletion operation ID must be UUID");
  }
  return {};
}

// The reaper rebuilds this stem from the record's own IDs to check a file's name, so a change here
// makes existing archives invalid to it.
std::string archiveBase(const std::string& repo_id, const std::string& operation_id) {
  return repo_id + "-" + operation_id;
}

struct ArchivePaths {
  std::string meta;
  std::string dump;
};

ArchivePaths archivePaths(const std::string& root, const std::string& repo_id,
                          const std::string& operation_id) {
  const std::string base = root + "/" + archiveBase(repo_id, operation_id);
  return {base + ".json", base + ".svndump"};
}

// Returns true for empty text; the caller checks the length itself.
bool isHex(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// The stored form, checked as the reader will check it before it is written.
base::Error saveMeta(const std::string& path, const DeletionArchiveMeta& meta) {
  // The validator returns an error, so a true value here means the record is bad.
  if (validateDeletionArchiveMeta(meta)) return invalidMeta();
  base::Result<std::string> text = base::json::EncodeIndented(meta);
  if (!text) return text.error();
  DeletionArchiveMeta back;
  // Decodes the text again and compares all of it, so a value that JSON cannot carry exactly is
  // refused now, while the repository still exists, and not at the next load.
  if (decodeDeletionArchiveMeta(*text, back) || !(back == meta)) {
    return base::Error::New("repository deletion archive metadata does not read back");
  }
  return atomicJSON(path, meta);
}

// Creates one level only, so the parent must exist. An existing entry is accepted as it is, which
// lets repeated runs share the root.
base::Error mkdirPrivate(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SystemError("mkdir " + dir, errno);
  }
  return {};
}

// A path that does not exist counts as removed, because remove_all reports no error for it.
base::Error removeScratch(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::SystemError("remove " + path, ec.value());
  return {};
}

// "<step>: <error>: <standard error>"
base::Error toolFailure(std::string_view step, const base::Error& err,
                        const std::string& stderr_text) {
  return base::Error::Wrapping(err, std::string(step) + ": " + err.text() + ": " + stderr_text);
}

// Standard error kept in memory, up to a bound.
base::ByteSink collect(std::string& into) {
  // Holds a reference to the caller's string, which must outlive the command that uses this sink.
  return [&into](std::string_view bytes) -> base::Error {
    // Bytes past the bound are dropped without an error, so a noisy tool keeps running. With 65000
    // bytes held, 536 more are taken from the next chunk.
    if (into.size() < kStderrLimit) into.append(bytes.substr(0, kStderrLimit - into.size()));
    return {};
  };
}

}  // namespace

// Parses only; callers must run the validator before they rely on any field.
base::Error decodeDeletionArchiveMeta(std::string_view text, DeletionArchiveMeta& out) {
  return base::json::Decode(text, out, base::json::Mode::kLenient);
}

// Returns an error that names the first field to break a rule. It looks at the record alone;
// whether the record fits its file name, the requested IDs or the dump is checked by the callers.
base::Error validateDeletionArchiveMeta(const DeletionArchiveMeta& meta) {
  if (meta.schema != kDeletedRepositorySchema) return base::Error::New("schema");
  if (!base::ParseUuid(meta.repo_id)) return base::Error::New("repo_id");
  if (!base::ParseUuid(meta.operation_id)) return base::Error::New("operation_id");
  // Equal times are allowed, so a record may expire at the moment it was created.
  if (meta.created_at.is_zero() || meta.delete_after < meta.created_at) {
    return base::Error::New("times");
  }
  // When set, the download deadline lies between creation and deletion, both ends included, so the
  // dump is not due for removal while it is still offered.
  if (meta.recovery_download_until && (*meta.recovery_download_until < meta.created_at ||
                                       *meta.recovery_download_until > meta.delete_after)) {
    return base::Error::New("recovery_download_until");
  }
  // A name with a directory part is refused: "a/b.svndump" differs from its base name "b.svndump".
  if (meta.dump_file.empty() || meta.dump_file == "." ||
      meta.dump_file != base::BasePath(meta.dump_file)) {
    return base::Error::New("dump_file");
  }
  if (meta.sha256.size() != 64 || !isHex(meta.sha256)) return base::Error::New("sha256");
  return {};
}

// The last nanosecond of year 9999, the largest year that RFC 3339 text can hold. Both additions
// below stop here instead of overflowing.
base::Time latestRecordTime() { return base::Time::FromUnix(kLatestRecordSeconds, 999999999); }

// A day is a fixed 86400 seconds, so 30 days add 2592000. A product or sum that overflows, or an
// end past the limit, gives the latest time: 3000000 days is 259200000000 seconds, already beyond
// it.
base::Time addRetentionDays(base::Time start, std::int64_t days) {
  std::int64_t span = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &span) ||
      __builtin_add_overflow(start.unix_seconds(), span, &end) || end > kLatestRecordSeconds) {
    return latestRecordTime();
  }
  return std::min(base::Time::FromUnix(end, start.nanos()), latestRecordTime());
}

base::Time addSaturating(base::Time t, base::Duration d) {
  // The duration counts nanoseconds. Whole seconds and the rest are added separately, so the sum
  // is not limited to what fits in 64 bits of nanoseconds. For 1.5 seconds this gives 1 and
  // 500000000.
  const std::int64_t seconds = d.count() / 1000000000;
  const std::int64_t nanos = d.count() % 1000000000;
  std::int64_t end = 0;
  if (__builtin_add_overflow(t.unix_seconds(), seconds, &end) || end > kLatestRecordSeconds) {
    return latestRecordTime();
  }
  // The two nanosecond parts can add up to a second or more and pass the limit even when end does
  // not, so the result is capped once more.
  return std::min(base::Time::FromUnix(end, t.nanos() + nanos), latestRecordTime());
}

// A name-based UUID: the same two IDs give the same archive ID each time, so it need not be
// stored. Changing the prefix or the separators changes the ID of existing archives.
std::string recoveryArchiveID(std::string_view repo_id, std::string_view operation_id) {
  std::string name = "torvex-recovery:";
  name += repo_id;
  name += ':';
  name += operation_id;
  return base::NewSha1Uuid(base::kNamespaceOid, name).to_string();
}

// A missing tree is success, which lets a repeated deletion finish after an earlier run had
// already removed it.
base::Error removeRepositoryTree(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the repository is refused below
  // instead of being treated as the directory it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SystemError("lstat " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Error::New("refusing to remove non-directory repository tree");
  }
  if (base::Error err = removeScratch(path)) return err;
  // Syncs the parent directory so that the removal itself survives a crash.
  return durable::SyncDirectory(base::DirPath(path));
}

base::Result<std::string> fileDigestContext(const base::Context& ctx, const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  // Reading goes through a reader that carries the context, since hashing a large dump can take
  // long.
  const deletionContextReader reader{ctx, base::FdSource(fd->get())};
  base::Sha256Hasher hasher;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    base::Result<std::size_t> n = reader.Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    // A read of zero bytes is the end of the file; an empty file still gets a digest.
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
  }
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

// Has three outcomes: an empty optional when there is no record, an error when the record or its
// dump cannot be relied on, and the record when all checks pass. The whole dump is hashed on each
// successful load, so the cost grows with its size.
base::Result<std::optional<DeletionArchiveMeta>> loadDeletionArchiveContext(
    const base::Context& ctx, const std::string& meta_path, const std::string& dump_path,
    const std::string& repo_id, const std::string& operation_id) {
  base::Result<std::string> text = readWholeFile(meta_path);
  if (!text) {
    // Only a missing record means "no archive". A record whose dump is missing fails later, when
    // the dump is opened for hashing.
    if (text.error().is(base::ErrNotExist)) return std::optional<DeletionArchiveMeta>{};
    return base::Fail(text.error());
  }
  DeletionArchiveMeta meta;
  if (base::Error err = decodeDeletionArchiveMeta(*text, meta)) return base::Fail(err);
  // Comparing with the requested IDs and dump name refuses a valid record that was stored under
  // another archive's name.
  if (validateDeletionArchiveMeta(meta) || meta.repo_id != repo_id ||
      meta.operation_id != operation_id || meta.dump_file != base::BasePath(dump_path)) {
    return base::Fail(invalidMeta());
  }
  base::Result<std::string> digest = fileDigestContext(ctx, dump_path);
  if (!digest) return base::Fail(digest.error());
  if (*digest != meta.sha256) {
    return base::Fail(base::Error::New("repository deletion dump digest mismatch"));
  }
  return std::optional<DeletionArchiveMeta>(std::move(meta));
}

// Uses the background context, so the caller cannot cancel the hashing.
base::Result<std::optional<DeletionArchiveMeta>> loadDeletionArchive(
    const std::string& meta_path, const std::string& dump_path, const std::string& repo_id,
    const std::string& operation_id) {
  return loadDeletionArchiveContext(base::Background(), meta_path, dump_path, repo_id,
                                    operation_id);
}

// Stops at the first problem and returns the number of pairs removed so far along with the error,
// so the count is meaningful even on failure.
std::pair<int, base::Error> ReapDeletionArchives(const std::string& archive_root, base::Time now) {
  if (base::Error err = checkRoot(archive_root)) return {0, err};
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(archive_root);
  if (!entries) {
    if (entries.error().is(base::ErrNotExist)) return {0, {}};
    return {0, entries.error()};
  }
  int removed = 0;
  for (const base::DirEntry& entry : *entries) {
    // Dumps and temporary dumps have other extensions and are passed over; a dump is reached only
    // through its record.
    if (entry.is_dir || base::ExtPath(entry.name) != ".json") continue;
    const std::string path = archive_root + "/" + entry.name;
    base::Result<std::string> text = readWholeFile(path);
    if (!text) return {removed, text.error()};
    DeletionArchiveMeta meta;
    // Both calls return errors, so the negations mean success, and the order matters: fields are
    // judged after decoding worked. The dump name must equal the stem built from the IDs, which
    // fixes the path that is unlinked below.
    const bool valid = !decodeDeletionArchiveMeta(*text, meta) &&
                       !validateDeletionArchiveMeta(meta) &&
                       entry.name == archiveBase(meta.repo_id, meta.operation_id) + ".json" &&
                       meta.dump_file == archiveBase(meta.repo_id, meta.operation_id) + ".svndump";
    if (!valid) {
      return {removed, base::Error::New("invalid deletion archive metadata " + entry.name)};
    }
    // A record whose deadline equals now is already due.
    if (now < meta.delete_after) continue;
    // The dump goes first: an interrupted pass still finds the record.
    const std::string dump = archive_root + "/" + meta.dump_file;
    // The dump may be gone from an earlier pass that stopped before removing the record.
    if (::unlink(dump.c_str()) != 0 && errno != ENOENT) {
      return {removed, base::SystemError("remove " + dump, errno)};
    }
    if (::unlink(path.c_str()) != 0) return {removed, base::SystemError("remove " + path, errno)};
    ++removed;
  }
  // One sync after the loop covers the removals of a full pass.
  if (removed > 0) {
    if (base::Error err = durable::SyncDirectory(archive_root)) return {removed, err};
  }
  return {removed, {}};
}

// The old deletion deadline becomes the download deadline and deletion moves later by the grace.
// With deletion due on 2 March and seven days of grace, downloads end on 2 March and deletion is
// due on 9 March. Returns an empty optional when there is no archive.
base::Result<std::optional<base::Time>> PromoteDeletionArchiveToRecovery(
    const std::string& archive_root, const std::string& repo_id, const std::string& operation_id,
    base::Duration grace) {
  if (grace <= base::Duration::zero()) {
    return base::Fail(base::Error::New("recovery grace must be positive"));
  }
  if (base::Error err = checkRoot(archive_root)) return base::Fail(err);
  if (base::Error err = checkIDs(repo_id, operation_id)) return base::Fail(err);
  struct stat st {};
  // Checked before locking because the lock file lives inside the root; without a root there can
  // be no archive.
  if (::stat(archive_root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<base::Time>{};
    return base::Fail(base::SystemError("stat " + archive_root, errno));
  }
  const ArchivePaths paths = archivePaths(archive_root, repo_id, operation_id);
  std::optional<base::Time> until;
  // Loading, changing and saving happen under one lock, so two promotions cannot both start from
  // the unpromoted record and add the grace twice.
  base::Error err = WithFileLock(archive_root + "/.deletion-archive.lock", [&]() -> base::Error {
    base::Result<std::optional<DeletionArchiveMeta>> loaded =
        loadDeletionArchive(paths.meta, paths.dump, repo_id, operation_id);
    if (!loaded) return loaded.error();
    if (!*loaded) return {};
    DeletionArchiveMeta& meta = **loaded;
    // Already promoted: the same grace returns the stored deadline without a write, and a
    // different grace is a conflict. The check uses the same capped addition as the first
    // promotion, so it also holds for deadlines at the limit.
    if (meta.recovery_download_until) {
      if (meta.delete_after != addSaturating(*meta.recovery_download_until, grace)) {
        return base::Error::New("repository recovery grace conflicts with prior receipt");
      }
      until = meta.recovery_download_until;
      return {};
    }
    // Must come before the next line, which overwrites the old deadline.
    meta.recovery_download_until = meta.delete_after;
    meta.delete_after = addSaturating(meta.delete_after, grace);
    if (base::Error saved = saveMeta(paths.meta, meta)) return saved;
    // Set only after the save succeeded, so a failed write reports no deadline.
    until = meta.recovery_download_until;
    return {};
  });
  if (err) return base::Fail(err);
  return until;
}

// Describes the archive for download after the load has checked its digest. The digest comes from
// the record and the size from the file itself.
base::Result<std::optional<DeletionArchive>> DeletionRecoveryArchive(
    const std::string& archive_root, const std::string& repo_id, const std::string& operation_id) {
  if (base::Error err = checkRoot(archive_root)) return base::Fail(err);
  if (base::Error err = checkIDs(repo_id, operation_id)) return base::Fail(err);
  const ArchivePaths paths = archivePaths(archive_root, repo_id, operation_id);
  base::Result<std::optional<DeletionArchiveMeta>> loaded =
      loadDeletionArchive(paths.meta, paths.dump, repo_id, operation_id);
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) return std::optional<DeletionArchive>{};
  struct stat st {};
  if (::lstat(paths.dump.c_str(), &st) != 0) {
    return base::Fail(base::SystemError("lstat " + paths.dump, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::New("repository deletion dump is not a regular file"));
  }
  const DeletionArchiveMeta& meta = **loaded;
  DeletionArchive out;
  out.Archive = RecoveryArchive{recoveryArchiveID(repo_id, operation_id), repo_id, meta.sha256,
                                static_cast<std::int64_t>(st.st_size)};
  // Before promotion there is no separate download deadline, so the deletion deadline stands in
  // for it.
  out.DownloadUntil = meta.recovery_download_until.value_or(meta.delete_after);
  return std::optional<DeletionArchive>(std::move(out));
}

// Describes the archive afresh and compares it with what the caller was given earlier, so ID,
// repository, digest and size must all still agree. This hashes the whole dump before opening it.
base::Result<base::Fd> OpenDeletionRecoveryArchive(const std::string& archive_root,
                                                   const std::string& operation_id,
                                                   const RecoveryArchive& expected) {
  base::Result<std::optional<DeletionArchive>> described =
      DeletionRecoveryArchive(archive_root, expected.repo_id, operation_id);
  if (!described) return base::Fail(described.error());
  if (!*described || (*described)->Archive != expected) {
    return base::Fail(base::Error::New("recovery archive no longer matches its manifest"));
  }
  const std::string dump = archivePaths(archive_root, expected.repo_id, operation_id).dump;
  // O_NOFOLLOW refuses a symbolic link as the last path part, O_NONBLOCK keeps the open from
  // waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
  base::Result<base::Fd> fd = base::OpenFile(dump, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  // Looks at the opened descriptor, not the path, so the type and size belong to the file that
  // will be read.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + dump, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != expected.size) {
    return base::Fail(base::Error::New("recovery archive changed while opening"));
  }
  return fd;
}

base::Result<std::string> ServerEffects::deleteRepoPath(const std::string& repo_id,
                                                        const std::string& operation_id) const {
  if (SVNAdmin.empty() || SVNAdmin.front() != '/' || RepositoriesRoot.empty() ||
      RepositoriesRoot.front() != '/') {
    return base::Fail(base::Error::New("svnadmin and repositories root must be absolute"));
  }
  if (base::Error err = checkIDs(repo_id, operation_id)) return base::Fail(err);
  const std::string root = base::CleanPath(RepositoriesRoot);
  const std::string path = base::CleanPath(root + "/" + repo_id);
  // The cleaned path must be a direct child of the root.
  if (base::DirPath(path) != root) {
    return base::Fail(base::Error::New("repository deletion path escapes repository root"));
  }
  return path;
}

// Now replaces the system clock when it is set. The time is rebuilt from seconds and nanoseconds,
// the parts that deadlines are computed from.
base::Time ServerEffects::deletionNow() const {
  const base::Time t = Now ? Now() : base::Clock::SystemNow();
  return base::Time::FromUnix(t.unix_seconds(), t.nanos());
}

// Returns the time until which the archive is kept, or the start time when retention is zero and
// no archive is made.
base::Result<base::Time> ServerEffects::ArchiveAndDeleteFSFS(const base::Context& ctx,
                                                             const std::string& repo_id,
                                                             const std::string& operation_id) const {
  return archiveAndDeleteFSFS(ctx, repo_id, operation_id, checkDeletionSpace);
}

base::Result<base::Time> ServerEffects::archiveAndDeleteFSFS(
    const base::Context& ctx, const std::string& repo_id, const std::string& operation_id,
    const deletionSpaceCheck& check) const {
  if (base::Error err = ctx.err()) return base::Fail(err);
  base::Result<std::string> repo = deleteRepoPath(repo_id, operation_id);
  if (!repo) return base::Fail(repo.error());
  // Taken before the dump, so retention counts from the start of this run and not from the end of
  // a long dump.
  const base::Time start = deletionNow();
  if (DeletionRetentionDays < 0) {
    return base::Fail(base::Error::New("repository deletion retention cannot be negative"));
  }
  // Zero days means no archive at all: the tree is removed directly, without dump or record.
  if (DeletionRetentionDays == 0) {
    if (base::Error err = removeRepositoryTree(*repo)) return base::Fail(err);
    return start;
  }
  if (base::Error err = checkRoot(DeletionArchiveRoot)) return base::Fail(err);
  const std::string root = base::CleanPath(DeletionArchiveRoot);
  if (base::Error err = mkdirPrivate(root)) return base::Fail(err);

  const ArchivePaths paths = archivePaths(root, repo_id, operation_id);
  base::Result<std::optional<DeletionArchiveMeta>> found =
      loadDeletionArchiveContext(ctx, paths.meta, paths.dump, repo_id, operation_id);
  if (!found) return base::Fail(found.error());
  // An earlier run recorded its archive, so only the tree may be left to remove. The stored
  // deadline is returned as it is, so a repeat does not prolong retention.
  if (*found) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    if (base::Error err = removeRepositoryTree(*repo)) return base::Fail(err);
    return (*found)->delete_after;
  }

  struct stat st {};
  // A dump without a record is left by a run that stopped in between. createDump gives a file this
  // name only after it was written and synced, so it is reused here and still goes through the
  // checks below.
  if (::lstat(paths.dump.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::SystemError("lstat " + paths.dump, errno));
    if (base::Error err = CheckRepositoryOwnership(*repo)) return base::Fail(err);
    if (base::Error err = check(ctx, RepositoriesRoot, 0)) return base::Fail(err);
    if (base::Error err = createDump(ctx, *repo, paths.dump, operation_id, check)) {
      return base::Fail(err);
    }
  }
  if (HookStep) HookStep("archive: dumped");
  if (base::Error err = verifyDump(ctx, paths.dump, operation_id, check)) return base::Fail(err);
  base::Result<std::string> digest = fileDigestContext(ctx, paths.dump);
  if (!digest) return base::Fail(digest.error());
  // Last look at cancellation before the record is written and the tree removed.
  if (base::Error err = ctx.err()) return base::Fail(err);

  DeletionArchiveMeta meta;
  meta.schema = std::string(kDeletedRepositorySchema);
  meta.operation_id = operation_id;
  meta.repo_id = repo_id;
  meta.dump_file = base::BasePath(paths.dump);
  meta.sha256 = *digest;
  meta.created_at = start;
  meta.delete_after = addRetentionDays(start, DeletionRetentionDays);
  // Must come before the tree is removed: a crash between the two leaves both, and the next run
  // finds the record and finishes.
  if (base::Error err = saveMeta(paths.meta, meta)) return base::Fail(err);
  if (HookStep) HookStep("archive: recorded");
  if (base::Error err = removeRepositoryTree(*repo)) return base::Fail(err);
  return meta.delete_after;
}

base::Error ServerEffects::createDump(const base::Context& ctx, const std::string& repo,
                                      const std::string& dump_path,
                                      const std::string& operation_id,
                                      const deletionSpaceCheck& check) const {
  if (!validRepo(repo)) return base::Error::New("repository selected for dump is invalid");
  // The temporary file sits beside the final one, so the rename stays within one directory. A
  // leftover from an earlier attempt is removed first, because O_EXCL refuses an existing file.
  const std::string temp = dump_path + ".tmp-" + operation_id;
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + temp, errno);
  }
  base::Result<base::Fd> fd =
      base::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  const int out_fd = fd->get();
  const std::string root = base::DirPath(dump_path);
  std::string stderr_text;
  // svnadmin freeze holds the repository's write lock while the inner svnadmin dump runs, so no
  // commit lands during the dump.
  base::Error err = runDeletionCommand(
      ctx, root, check, SVNAdmin,
      [&](base::Command& cmd, const base::Context& run_ctx, deletionCause& cause) {
        // Shared ownership because the output callback keeps using the writer after this setup
        // function has returned.
        auto writer = std::make_shared<deletionDumpWriter>();
        writer->ctx = run_ctx;
        writer->cancel = &cause;
        writer->root = root;
        writer->check = check;
        // WriteAll either writes all bytes or fails, so the full size is the right count to
        // return.
        writer->out = [out_fd](std::string_view bytes) -> base::Result<std::size_t> {
          if (base::Error e = base::WriteAll(out_fd, bytes)) return base::Fail(e);
          return bytes.size();
        };
        cmd.stdout_to = base::Output::Stream(
            [writer](std::string_view bytes) { return writer->Write(bytes).second; });
        cmd.stderr_to = base::Output::Stream(collect(stderr_text));
      },
      {"freeze", repo, "--", SVNAdmin, "dump", repo, "--quiet"});
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (!err && ::fsync(out_fd) != 0) err = base::SystemError("fsync " + temp, errno);
  // Closed on failure too; an earlier error is kept over the close error.
  base::Error closed = fd->close();
  if (!err) err = closed;
  if (err) {
    base::Error failed = toolFailure("svnadmin dump", err, stderr_text);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return base::Error::Join({failed, base::SystemError("remove " + temp, errno)});
    }
    return failed;
  }
  if (::rename(temp.c_str(), dump_path.c_str()) != 0) {
    base::Error renamed = base::SystemError("rename " + temp + " " + dump_path, errno);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return base::Error::Join({renamed, base::SystemError("remove " + temp, errno)});
    }
    return renamed;
  }
  // Makes the new directory entry durable.
  return durable::SyncDirectory(root);
}

base::Error ServerEffects::verifyDump(const base::Context& ctx, const std::string& dump_path,
                                      const std::string& operation_id,
                                      const deletionSpaceCheck& check) const {
  // Scratch repository next to the real ones, named by operation. Leftovers of an interrupted run
  // are removed first so that the load starts from an empty repository.
  const std::string scratch = base::CleanPath(RepositoriesRoot) + "/.verify-delete-" + operation_id;
  if (base::Error err = removeScratch(scratch)) return err;
  // Wrapped in a lambda so that its early returns still reach the scratch removal below.
  base::Error err = [&]() -> base::Error {
    struct stat st {};
    if (::stat(dump_path.c_str(), &st) != 0) return base::SystemError("stat " + dump_path, errno);
    // Asks for room for the dump's size, as the load writes its content out a second time.
    if (base::Error e = check(ctx, RepositoriesRoot, static_cast<std::int64_t>(st.st_size))) {
      return e;
    }
    // Runs one svnadmin step with its own standard error text, so a failure quotes just that step.
    // A negative stdin_fd leaves standard input unset.
    auto run = [&](std::string_view step, int stdin_fd, const std::vector<std::string>& args) {
      std::string stderr_text;
      base::Error e = runDeletionCommand(
          ctx, RepositoriesRoot, check, SVNAdmin,
          [&](base::Command& cmd, const base::Context&, deletionCause&) {
            if (stdin_fd >= 0) cmd.stdin_from = base::Input::FromFd(stdin_fd);
            cmd.stderr_to = base::Output::Stream(collect(stderr_text));
          },
          args);
      return e ? toolFailure(step, e, stderr_text) : base::Error{};
    };
    if (base::Error e = run("create dump verifier", -1, {"create", scratch})) return e;
    if (HookStep) HookStep("verify: created");
    {
      // svnadmin load reads the dump from standard input, so the descriptor stays open until the
      // command has ended.
      base::Result<base::Fd> dump = base::OpenFile(dump_path, O_RDONLY);
      if (!dump) return dump.error();
      base::Error loaded = run("verify dump load", dump->get(), {"load", scratch, "--quiet"});
      base::Error closed = dump->close();
      if (loaded) return loaded;
      if (closed) return closed;
    }
    if (HookStep) HookStep("verify: loaded");
    return run("verify loaded dump", -1, {"verify", scratch, "--quiet"});
  }();
  base::Error removed = removeScratch(scratch);
  // Joining both means a failed cleanup also fails the verification, and neither error hides the
  // other.
  return base::Error::Join({err, removed});
}

}  // namespace torvex::repoworker
