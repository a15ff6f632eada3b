/*
 * Turns the dump carried by r1 of a repository into that repository's next generation. Load drives
 * the other methods in a fixed order: configuration and ownership checks, recovery of an
 * interrupted swap, replay from a receipt, and only then the work on the carrier. The dump passes
 * through a private spool directory as a chain of files, carrier, filtered, bounded, where each
 * stage reads its predecessor and Load deletes that predecessor afterwards. The last file of the
 * chain feeds the generation load, whose Prepare callback puts the configuration and the receipt
 * into the staged tree.
 */
#include "pkg/repoworker/dump_load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <limits>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/svnrotate/load.hpp"
#include "internal/svnrotate/recover.hpp"
#include "pkg/filepolicy/ignore.hpp"
#include "pkg/repoworker/archive_release_audit.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "pkg/repoworker/dump_stream.hpp"
#include "pkg/repoworker/dump_tools.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace {

// Shared by operationSpool, which builds names from it, and staleSpool, which recognises them. If
// the two disagreed, leftovers would stay on disk.
constexpr std::string_view kSpoolPrefix = "load-";


base::Error fail(std::string_view text) {
  return base::Error::New("LOAD_REPOSITORY_DUMP: " + std::string(text));
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::SystemError("remove " + path, errno);
  return {};
}

// Drops errors, since its callers, a destructor and the sweep of old spools, have nobody to report
// them to. Where the removal has to succeed, boundToLastRevisions calls remove_all itself and
// checks the result.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Result<std::int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

// Refuses empty text, so a directory named just "load-" does not count as a stale spool.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A spool directory a load left when its process ended before it could
// remove it: "load-<digits>", a real directory.
bool staleSpool(const std::string& root, const std::string& name) {
  if (name.substr(0, kSpoolPrefix.size()) != kSpoolPrefix) return false;
  if (!allDigits(std::string_view(name).substr(kSpoolPrefix.size()))) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link named like a spool is not taken for a
  // directory to remove.
  return ::lstat(base::JoinPath(root, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a spool directory (or a scratch repository in it) with all its
// contents on every way out.
struct spoolGuard {
  // Empty means there is nothing to remove.
  std::string dir;
  ~spoolGuard() {
    if (!dir.empty()) removeTree(dir);
  }
};

}  // namespace

// SVNDumpFilter is left out of this list because it is needed only with the ignore policy; Load
// checks it in that case.
base::Error DumpLoadService::validate() const {
  const std::pair<const std::string*, const char*> fields[] = {
      {&ServiceWC, "service working copy"}, {&RepositoriesRoot, "repositories root"},
      {&ArchiveDir, "archive dir"},         {&DataAuthzFile, "data authz file"},
      {&SVNAdmin, "svnadmin"},              {&SVNLook, "svnlook"},
      {&SpoolRoot, "spool root"}};
  for (const auto& [value, label] : fields) {
    if (!base::IsAbsolute(*value)) return fail(fmt::format("{} must be an absolute path", label));
  }
  if (MaxDumpBytes < 0) return fail("maximum dump size cannot be negative");
  // operationSpool creates this directory and deletes "load-<digits>" trees in it, which must not
  // happen at the top of the file system.
  if (base::CleanPath(SpoolRoot) == "/") return fail("spool root must be a dedicated directory");
  return {};
}

// Decides from the repository's record in the service working copy whether this realm may load
// into it. The realm is compared before state and purpose, so a realm that does not own the
// repository gets the ownership error whatever those fields hold.
base::Error DumpLoadService::checkOwnership(const std::string& repo_id,
                                            const std::string& realm_id) const {
  base::Result<std::string> path = repositoryRecordPath(ServiceWC, repo_id);
  if (!path) return path.error();
  // Built up front and handed to the reader, so that a malformed record can be told from other
  // read failures. It is returned as it stands, because its text already has the operation prefix
  // that the wrapped errors below still need.
  const base::Error invalid = fail("canonical repository record is invalid");
  base::Result<repositoryRecord> record = readRepositoryRecord(*path, invalid);
  if (!record) {
    if (record.error().is(invalid)) return invalid;
    return base::Wrapf(record.error(), "LOAD_REPOSITORY_DUMP: canonical repository record: {}");
  }
  if (record->schema != kRepositoryRecordSchema || record->repo_id != repo_id) return invalid;
  if (record->owner_realm_id != realm_id) {
    return fail("authenticated realm does not own this repository");
  }
  // A deletion stopped short keeps the tree of a repository whose record is
  // already gone from its owner; a shelf is read-only for its owner.
  if (record->state == kRepositoryStateDeleted) return fail("repository is deleted");
  if (record->purpose == "upload_shelf") return fail("repository is read-only for its owner");
  if (base::Error err = validateRepositoryArchive(ServiceWC, *record)) return err;
  // A record without an archive policy passes. One that has a policy passes only in the state
  // "released".
  if (record->archive_policy && record->archive_policy->state != "released") {
    return ErrArchiveReadOnly;
  }
  return {};
}

// Accepts an id only if cleaning the joined path leaves it unchanged below the root. With root
// "/srv/repos", the id "../x" cleans to "/srv/x" and fails the prefix test, "a/../b" cleans to
// "/srv/repos/b" whose rest "b" differs from the id, and an empty id fails the length test.
base::Result<std::string> DumpLoadService::repoPath(const std::string& repo_id) const {
  const std::string root = base::CleanPath(RepositoriesRoot);
  const std::string joined = base::CleanPath(base::JoinPath(root, repo_id));
  // A root of "/" already ends in the separator; adding another would give "//", which no cleaned
  // path starts with.
  const std::string prefix = root == "/" ? root : root + "/";
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0 ||
      joined.substr(prefix.size()) != repo_id) {
    return base::Fail(fail("repository id escapes repositories root"));
  }
  return joined;
}

// Returns the name of the one file in r1, or fails if the repository holds anything else. HEAD
// must be r1 exactly, so later commits are never discarded by a load.
base::Result<std::string> DumpLoadService::carrierName(const base::Context& ctx,
                                                       const std::string& repo) const {
  base::Result<std::string> youngest = dumpSmallOutput(ctx, SVNLook, {"youngest", "--", repo});
  if (!youngest) return base::Fail(youngest.error());
  const std::string head(base::TrimSpace(*youngest));
  if (head != "1") {
    return base::Fail(base::Errorf(
        "LOAD_REPOSITORY_DUMP precondition failed: repository HEAD is {}, want exactly r1 (a "
        "single carrier commit)",
        base::quote(head)));
  }
  base::Result<std::string> tree =
      dumpSmallOutput(ctx, SVNLook, {"tree", "--full-paths", "-r", "1", "--", repo});
  if (!tree) return base::Fail(tree.error());
  std::string text;
  for (std::size_t i = 0; i < tree->size(); ++i) {
    // Drops a carriage return only in front of a newline, so one inside a file name stays part of
    // the name.
    if ((*tree)[i] == '\r' && i + 1 < tree->size() && (*tree)[i + 1] == '\n') continue;
    text.push_back((*tree)[i]);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The output "/\nrepo.dump\n" gives first "/" and second "repo.dump". An empty tree leaves
  // second empty, a directory such as "trunk/" is caught by its slash, and another entry by the
  // newline that remains in second.
  const std::size_t nl = text.find('\n');
  const std::string first = text.substr(0, nl);
  const std::string second = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (first != "/" || second.empty() || second.find('/') != std::string::npos ||
      second.find('\n') != std::string::npos) {
    return base::Fail(base::Errorf(
        "LOAD_REPOSITORY_DUMP precondition failed: repository tree at r1 is not exactly one file "
        "at the repo root: {}",
        base::quote(*tree)));
  }
  return second;
}

// Asks svnlook for the carrier's size without extracting it. Load relies on this number for the
// size limit, the capacity estimate and the check of the extracted file.
base::Result<std::int64_t> DumpLoadService::carrierSize(const base::Context& ctx,
                                                        const std::string& repo,
                                                        const std::string& name) const {
  base::Result<std::string> out =
      dumpSmallOutput(ctx, SVNLook, {"filesize", "-r", "1", "--", repo, name});
  if (!out) return base::Fail(out.error());
  const std::string text(base::TrimSpace(*out));
  base::Result<std::int64_t> size = parseDumpLength("filesize", text);
  if (!size) {
    return base::Fail(base::Errorf("LOAD_REPOSITORY_DUMP: svnlook filesize returned {}",
                                   base::quote(text)));
  }
  return *size;
}

// The operation id only has to be a plain single path element; the directory name itself comes
// from random bytes.
base::Result<std::string> DumpLoadService::operationSpool(const std::string& operation_id) const {
  if (operation_id.empty() || operation_id == "." || operation_id == ".." ||
      operation_id.find('/') != std::string::npos || operation_id.find('\\') != std::string::npos) {
    return base::Fail(fail("operation id is not a valid spool name"));
  }
  const std::string root = base::CleanPath(SpoolRoot);
  if (base::Error err = durable::MkdirAll(root, 0700)) {
    return base::Fail(base::Wrapf(err, "LOAD_REPOSITORY_DUMP spool: {}"));
  }
  // Only one load runs under the worker lock, so every spool directory
  // found here belongs to a load whose process ended.
  if (base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root)) {
    for (const base::DirEntry& entry : *entries) {
      if (staleSpool(root, entry.name)) removeTree(base::JoinPath(root, entry.name));
    }
  }
  // A name already in use is retried with new random bytes, up to 17 attempts in all (0 to 16).
  // Other mkdir errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    base::Result<std::string> bytes = base::RandomBytes(8);
    if (!bytes) return base::Fail(bytes.error());
    std::uint64_t n = 0;
    // Folds the eight bytes into one number, first byte highest: six zero bytes followed by 1 and
    // 2 give 258, hence "load-258". The decimal form is what staleSpool looks for.
    for (unsigned char c : *bytes) n = (n << 8) | c;
    const std::string dir = base::JoinPath(root, std::string(kSpoolPrefix) + std::to_string(n));
    // mkdir fails on an existing path, so success proves that the directory is new and belongs to
    // this load.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST || attempt >= 16) {
      return base::Fail(base::SystemError("mkdir " + dir, errno));
    }
  }
}

// The available callback, when set, replaces the file system query. Otherwise only the available
// figure of the check is used; comparing it with the need is left to checkCapacity.
base::Result<std::int64_t> DumpLoadService::freeBytes(const base::Context& ctx,
                                                      const std::string& root) const {
  if (available) return available(ctx, root);
  base::Result<SpaceCheck> check = FilesystemCapacity(root).Check(ctx, 0);
  if (!check) return base::Fail(check.error());
  return check->available;
}

// Estimates the peak disk use before anything is extracted. For a 50 GiB carrier that is to be
// bounded, with a tenth above the minimum margin, the spool needs 3 * 50 + 5 = 155 GiB; on a
// shared volume the new generation adds 50, making 205 GiB.
base::Error DumpLoadService::checkCapacity(const base::Context& ctx, std::int64_t carrier_size,
                                           bool filter, bool bound) const {
  if (carrier_size < 0) return fail("negative carrier size");
  // Counts what lies in the spool at the same time. Bounding holds the input dump, the scratch
  // repository and the bounded dump; filtering holds the carrier and the filtered dump; otherwise
  // there is the carrier alone. Filtering and bounding together still need three, because the
  // carrier is deleted before bounding starts.
  const std::int64_t copies = bound ? 3 : filter ? 2 : 1;
  const std::int64_t margin = std::max<std::int64_t>(kMinimumRequiredBytes, carrier_size / 10);
  // Saturating arithmetic keeps a huge size from wrapping round to a small need that would pass
  // the check.
  std::int64_t spool_need = SaturatingAdd(SaturatingMul(carrier_size, copies), margin);
  std::int64_t repos_need = 0;
  base::Result<bool> same = sameVolume(SpoolRoot, RepositoriesRoot);
  if (!same) return base::Wrapf(same.error(), "LOAD_REPOSITORY_DUMP capacity: {}");
  // On one volume the spool and the new generation draw on the same free bytes, so their needs are
  // added up. Checking them separately would count that space twice. repos_need then stays 0 and
  // the loop below skips it.
  if (*same) {
    spool_need = SaturatingAdd(spool_need, carrier_size);
  } else {
    repos_need = SaturatingAdd(carrier_size, margin);
  }
  const std::tuple<const char*, const std::string*, std::int64_t> checks[] = {
      {"spool (repositories.load_spool_root)", &SpoolRoot, spool_need},
      {"repositories volume", &RepositoriesRoot, repos_need}};
  for (const auto& [label, root, need] : checks) {
    if (need == 0) continue;
    base::Result<std::int64_t> free = freeBytes(ctx, *root);
    if (!free) return base::Wrapf(free.error(), "LOAD_REPOSITORY_DUMP capacity {}: {}", *root);
    if (*free < need) {
      return fail(fmt::format("{} {} has {} bytes free, loading a {}-byte carrier needs about {}",
                              label, *root, *free, carrier_size, need));
    }
  }
  return {};
}

base::Result<std::vector<std::string>> ignorePatternArgs() {
  std::vector<std::string> args;
  for (std::string_view pattern : filepolicy::BuiltinIgnorePatterns()) {
    // One pattern of another shape fails the whole list. Skipping it instead would let files the
    // policy ignores into the new generation.
    if (pattern.size() < 3 || pattern.substr(0, 3) != "**/") {
      return base::Fail(base::Errorf(
          "ignore pattern {} is outside the verified **/<suffix> shape; svndumpfilter adapter "
          "needs re-verification before this pattern can be trusted",
          base::quote(pattern)));
    }
    const std::string suffix(pattern.substr(3));
    for (const std::string& arg : {suffix, suffix + "/*", "*/" + suffix, "*/" + suffix + "/*"}) {
      args.push_back(arg);
    }
  }
  return args;
}

// Revisions that the filter empties are dropped and the rest are not renumbered, so the output can
// have gaps and a different first or last revision. Load therefore reads the range again
// afterwards.
base::Error DumpLoadService::filterIgnored(const base::Context& ctx, const std::string& src,
                                           const std::string& dst) const {
  base::Result<std::vector<std::string>> patterns = ignorePatternArgs();
  if (!patterns) return patterns.error();
  std::vector<std::string> args = {"exclude", "--pattern", "--drop-empty-revs"};
  args.insert(args.end(), patterns->begin(), patterns->end());
  return writeDumpStream(ctx, dst, src, SVNDumpFilter, args);
}

// Loads the whole dump into a scratch repository and dumps its last n revisions from there. The
// dump is not incremental, so its first revision holds the full tree and the result can be loaded
// without the older history.
base::Result<DumpLoadService::boundedDump> DumpLoadService::boundToLastRevisions(
    const base::Context& ctx, const std::string& dump, std::int64_t n,
    const std::string& spool) const {
  const std::string scratch = base::JoinPath(spool, "scratch.svn");
  // Covers the failure paths; on success the tree is already gone when this runs.
  spoolGuard scratch_guard{scratch};
  if (base::Error err = runDumpTool(ctx, std::nullopt, nullptr, SVNAdmin, {"create", "--", scratch})) {
    return base::Fail(err);
  }
  {
    base::Result<base::Fd> in = base::OpenFile(dump, O_RDONLY);
    if (!in) return base::Fail(in.error());
    if (base::Error err = runDumpTool(ctx, in->get(), nullptr, SVNAdmin,
                                      {"load", "--quiet", "--", scratch})) {
      return base::Fail(err);
    }
  }
  base::Result<std::string> youngest = dumpSmallOutput(ctx, SVNLook, {"youngest", "--", scratch});
  if (!youngest) return base::Fail(youngest.error());
  // Stays empty when the output is not a number, so that case shares the range error below.
  std::optional<std::int64_t> head;
  if (base::Result<std::int64_t> parsed =
          parseDumpLength("youngest", base::TrimSpace(*youngest))) {
    head = *parsed;
  }
  if (!head || *head < 1 || n < 1) {
    return base::Fail(base::Errorf("scratch youngest or requested range is invalid: {}, n={}",
                                   base::quote(*youngest), n));
  }
  // With head 10 and n 3 this gives 8, so r8 to r10 are kept. With head 2 and n 5 the difference
  // is -2 and the maximum lifts it to 1, which keeps the whole history but leaves out r0.
  const std::int64_t first = std::max<std::int64_t>(1, *head - n + 1);
  const std::string bounded = base::JoinPath(spool, "bounded.dump");
  if (base::Error err = writeDumpStream(
          ctx, bounded, std::nullopt, SVNAdmin,
          {"dump", "--quiet", "-r", fmt::format("{}:{}", first, *head), "--", scratch})) {
    return base::Fail(base::Wrapf(err, "svnadmin dump scratch range: {}"));
  }
  std::error_code ec;
  // Frees the space before the generation load needs it. Unlike the guard, a failure here stops
  // the load.
  std::filesystem::remove_all(scratch, ec);
  if (ec) {
    return base::Fail(base::Wrapf(base::SystemError("remove " + scratch, ec.value()),
                                  "remove scratch before generation load: {}"));
  }
  return boundedDump{bounded, first, *head};
}

// Runs a tool with its output bounded by the configured maximum. Filtered and bounded dumps are
// held to the same limit as the carrier, and an overrun is reported with the name of the setting.
base::Error DumpLoadService::writeDumpStream(const base::Context& ctx, const std::string& dst,
                                             const std::optional<std::string>& src,
                                             const std::string& tool,
                                             const std::vector<std::string>& args) const {
  // A configured 0 means no limit, which is passed on as -1.
  base::Error err = runToFile(ctx, dst, src, MaxDumpBytes > 0 ? MaxDumpBytes : -1, tool, args);
  if (err.is(errDumpStreamLimit)) {
    return base::Wrapf(err, "repositories.max_dump_size ({} bytes): {}", MaxDumpBytes);
  }
  return err;
}

// Load calls this on the staged tree, before the generation is installed. The path has to be
// absolute because svnserve resolves relative ones against the conf directory.
base::Error writeDataAuthzConf(const std::string& repo, const std::string& data_authz_file) {
  if (!base::IsAbsolute(data_authz_file)) {
    return base::Error::New("data authz path must be absolute");
  }
  return atomicBytes(base::JoinPath(repo, "conf/svnserve.conf"), svnserveConf(data_authz_file));
}

base::Result<LoadedDump> DumpLoadService::Load(const base::Context& ctx,
                                               const std::string& realm_id,
                                               const std::string& repo_id,
                                               const std::string& operation_id,
                                               bool apply_ignore_policy,
                                               std::optional<std::int64_t> keep) const {
  if (base::Error err = validate()) return base::Fail(err);
  if (keep && *keep < 1) return base::Fail(fail("keep_last_revisions must be positive"));
  if (apply_ignore_policy && !base::IsAbsolute(SVNDumpFilter)) {
    return base::Fail(fail("apply_current_ignore_policy requires svndumpfilter to be configured"));
  }
  if (base::Error err = checkOwnership(repo_id, realm_id)) return base::Fail(err);
  base::Result<std::string> repo = repoPath(repo_id);
  if (!repo) return base::Fail(repo.error());

  // Comes before the first look into the repository, so that a swap this operation left unfinished
  // is dealt with before replayLoad searches for the receipt.
  base::Result<std::optional<svnrotate::Meta>> recovered =
      svnrotate::Recover(*repo, ArchiveDir, operation_id);
  if (!recovered) {
    return base::Fail(base::Wrapf(recovered.error(), "LOAD_REPOSITORY_DUMP recovery: {}"));
  }
  // Must precede carrierName: once a load has succeeded, the repository holds the loaded history
  // rather than the carrier, and a repeat would fail there.
  base::Result<std::optional<LoadedDump>> replayed =
      replayLoad(ctx, *repo, realm_id, repo_id, operation_id, apply_ignore_policy, keep);
  if (!replayed) return base::Fail(replayed.error());
  // The outer value is the result, the inner one the optional. An empty optional means there is no
  // receipt and the load goes on.
  if (*replayed) return **replayed;

  base::Result<std::string> name = carrierName(ctx, *repo);
  if (!name) return base::Fail(name.error());
  base::Result<std::int64_t> size = carrierSize(ctx, *repo, *name);
  if (!size) return base::Fail(size.error());
  if (MaxDumpBytes > 0 && *size > MaxDumpBytes) {
    return base::Fail(fail(fmt::format("carrier is {} bytes, above repositories.max_dump_size ({} bytes)",
                                       *size, MaxDumpBytes)));
  }

  base::Result<std::string> spool = operationSpool(operation_id);
  if (!spool) return base::Fail(spool.error());
  // Declared before the descriptor that is opened below, so that one closes first. The spool lives
  // until Load returns, which keeps the dump in place while LoadGeneration reads it.
  spoolGuard guard{*spool};
  // Runs after operationSpool, which has made sure that SpoolRoot exists and its volume can be
  // queried.
  if (base::Error err = checkCapacity(ctx, *size, apply_ignore_policy, keep.has_value())) {
    return base::Fail(err);
  }

  std::string dump = base::JoinPath(*spool, "carrier.dump");
  // The limit is the size svnlook reported, not the configured maximum, so this bypasses
  // writeDumpStream and its message about the setting. The limit guards against a longer output,
  // the size comparison below against a shorter one.
  if (base::Error err = runToFile(ctx, dump, std::nullopt, *size, SVNLook,
                                  {"cat", "-r", "1", "--", *repo, *name})) {
    return base::Fail(err);
  }
  base::Result<std::int64_t> extracted = fileSize(dump);
  if (!extracted) return base::Fail(extracted.error());
  if (*extracted != *size) return base::Fail(fail("extracted carrier size differs from r1 metadata"));
  if (base::Error err = checkDumpHeader(dump)) return base::Fail(err);
  base::Result<revisionSpan> range = revisionRangeFile(dump);
  if (!range) return base::Fail(base::Wrapf(range.error(), "LOAD_REPOSITORY_DUMP: {}"));

  LoadedDump result;
  result.ToolVersions["svnadmin"] = toolVersion(ctx, SVNAdmin);
  if (apply_ignore_policy) {
    const std::string filtered = base::JoinPath(*spool, "filtered.dump");
    if (base::Error err = filterIgnored(ctx, dump, filtered)) return base::Fail(err);
    // Deleting each consumed dump keeps the spool within the number of copies checkCapacity
    // counted, so a failed removal is an error.
    if (base::Error err = removeFile(dump)) return base::Fail(err);
    dump = filtered;
    result.ToolVersions["svndumpfilter"] = toolVersion(ctx, SVNDumpFilter);
    range = revisionRangeFile(dump);
    if (!range) return base::Fail(base::Wrapf(range.error(), "LOAD_REPOSITORY_DUMP: {}"));
  }
  if (keep) {
    base::Result<boundedDump> bounded = boundToLastRevisions(ctx, dump, *keep, *spool);
    if (!bounded) return base::Fail(bounded.error());
    if (base::Error err = removeFile(dump)) return base::Fail(err);
    dump = bounded->path;
    *range = revisionSpan{bounded->first, bounded->last};
  }
  result.SourceRevisionRange = fmt::format("r{}:r{}", range->first, range->last);

  base::Result<base::Fd> in = base::OpenFile(dump, O_RDONLY);
  if (!in) return base::Fail(in.error());
  // LoadGeneration is not given ctx, so this is the last point where Load itself notices a
  // cancellation.
  if (base::Error err = ctx.err()) return base::Fail(err);

  svnrotate::LoadConfig cfg;
  cfg.RepoPath = *repo;
  cfg.ArchiveDir = ArchiveDir;
  cfg.SVNAdmin = SVNAdmin;
  cfg.SVNLook = SVNLook;
  cfg.BreakLocks = false;
  // Works on the staged tree and fills in the UUIDs before the receipt is built, because the
  // receipt takes its own copy of result. The revision range and tool versions are set by then
  // too, so a replay returns the same answer as the first run.
  cfg.Prepare = [&](const std::string& staged, const svnrotate::Meta& meta) -> base::Error {
    result.OldUUID = meta.OldUUID;
    result.NewUUID = meta.NewUUID;
    if (base::Error err = writeDataAuthzConf(staged, DataAuthzFile)) return err;
    dumpLoadReceipt receipt{kLoadReceiptSchema, realm_id, repo_id,  operation_id,
                            apply_ignore_policy, keep,    result,   meta};
    return atomicJSON(base::JoinPath(staged, std::string("conf/") + kLoadReceiptName), receipt);
  };
  base::Result<svnrotate::Meta> loaded =
      svnrotate::LoadGeneration(cfg, in->get(), operation_id, std::cerr);
  if (!loaded) return base::Fail(base::Wrapf(loaded.error(), "LOAD_REPOSITORY_DUMP: {}"));
  // Only Prepare sets NewUUID. Empty here means that LoadGeneration succeeded without calling it.
  if (result.NewUUID.empty()) {
    // The generation load found this operation's swap interrupted and only
    // finished it: the answer is the one its receipt holds.
    replayed = replayLoad(ctx, *repo, realm_id, repo_id, operation_id, apply_ignore_policy, keep);
    if (!replayed) return base::Fail(replayed.error());
    if (*replayed) return **replayed;
    return base::Fail(fail("receipt does not match installed generation"));
  }
  return result;
}

}  // namespace torvex::repoworker
