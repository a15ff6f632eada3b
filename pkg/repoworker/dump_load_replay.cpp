// The replay check of a load: a generation carrying a load receipt answers
// its own operation with the stored result once the receipt, the installed
// generation and the archived carrier all agree.
#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/dump_load.hpp"
#include "pkg/repoworker/dump_tools.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

// Has three outcomes: an empty optional when there is no receipt, the stored result when
// everything agrees, and an error otherwise. An error stops Load, so a doubtful generation is not
// loaded over.
base::Result<std::optional<LoadedDump>> DumpLoadService::replayLoad(
    const base::Context& ctx, const std::string& repo, const std::string& realm_id,
    const std::string& repo_id, const std::string& operation_id, bool apply_ignore_policy,
    std::optional<std::int64_t> keep) const {
  const std::string path = base::JoinPath(repo, std::string("conf/") + kLoadReceiptName);
  dumpLoadReceipt receipt;
  // Only a missing file counts as no receipt. An unreadable or malformed one is an error.
  if (base::Error err = decodeJSONFile(path, receipt)) {
    if (base::ErrnoOf(err) == ENOENT) return std::optional<LoadedDump>();
    return base::Fail(err);
  }
  // The options count as well: repeating an operation with keep 5 after it ran with 10 is refused.
  if (receipt.schema != kLoadReceiptSchema || receipt.realm_id != realm_id ||
      receipt.repo_id != repo_id || receipt.operation_id != operation_id ||
      receipt.apply_ignore_policy != apply_ignore_policy || receipt.keep_last_revisions != keep) {
    return base::Fail(base::Error::New(
        "LOAD_REPOSITORY_DUMP: installed generation belongs to a different operation or payload"));
  }
  const base::Error mismatch =
      base::Error::New("LOAD_REPOSITORY_DUMP: receipt does not match installed generation");
  base::Result<std::string> uuid = dumpSmallOutput(ctx, SVNLook, {"uuid", repo});
  if (!uuid) return base::Fail(uuid.error());
  const svnrotate::Meta& meta = receipt.meta;
  // Tag becomes part of paths below ArchiveDir, so it must be a single path element.
  const bool single_element = !meta.Tag.empty() && meta.Tag != "." && meta.Tag != ".." &&
                              meta.Tag.find('/') == std::string::npos;
  if (base::TrimSpace(*uuid) != receipt.result.NewUUID || meta.NewUUID != receipt.result.NewUUID ||
      meta.OldUUID != receipt.result.OldUUID || meta.Reason != operation_id || !single_element) {
    return base::Fail(mismatch);
  }
  // Rebuilt from the configured directory: ArchiveDir "/a" and Tag "t1" require "/a/t1.svn", with
  // the metadata in "/a/t1.meta.json". A receipt naming another place is refused.
  if (meta.ArchiveDir != base::JoinPath(ArchiveDir, meta.Tag + ".svn")) return base::Fail(mismatch);
  svnrotate::Meta archived;
  if (base::Error err =
          decodeJSONFile(base::JoinPath(ArchiveDir, meta.Tag + ".meta.json"), archived)) {
    return base::Fail(err);
  }
  if (!(archived == meta)) {
    return base::Fail(
        base::Error::New("LOAD_REPOSITORY_DUMP: archive metadata differs from receipt"));
  }
  // Only the marker's existence is tested; its content is not read.
  const std::string frozen = base::JoinPath(meta.ArchiveDir, "FROZEN");
  struct stat st {};
  if (::stat(frozen.c_str(), &st) != 0) {
    return base::Fail(base::SystemError("stat " + frozen, errno));
  }
  return std::optional<LoadedDump>(receipt.result);
}

}  // namespace torvex::repoworker
