/*
 * Decides whether a Subversion repository may be written, from the protection state kept under its
 * hooks directory. The write gate first looks for the state directory and allows the write when
 * there is none. Otherwise it has the current record read and cross-checked against the directory
 * name, the matching audit file and the repository's own UUID. A failure on that path refuses the
 * write, so damaged state does not open an archive.
 */
#include "pkg/repoworker/archive_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/lock_guard.hpp"

namespace torvex::repoworker {
namespace {

// The path is cleaned before it is split at the last slash; a path without a slash is returned
// whole.
std::string LastElement(const std::string& path) {
  const std::string clean = base::CleanPath(path);
  const std::size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Compares the first line of db/uuid, without surrounding white space, with the wanted value.
// open_err is set when the file cannot be opened; a failed read and a different UUID both return
// false and leave it empty, and the caller reports those two as a changed UUID.
bool RepositoryUUIDMatches(const std::string& repository, const std::string& want,
                           base::Error* open_err) {
  base::Result<base::Fd> fd = base::OpenFile(repository + "/db/uuid", O_RDONLY);
  if (!fd) {
    *open_err = fd.error();
    return false;
  }
  base::Result<std::string> data = base::ReadAll(fd->get(), 4096);
  if (!data) return false;
  std::string_view first = *data;
  first = first.substr(0, first.find('\n'));
  return base::TrimSpace(first) == want;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> ArchiveProtection::paths() const {
  base::Result<std::string> hooks = lockGuardDirectory(Repository);
  if (!hooks) return base::Fail(hooks.error());
  if (!base::IsCanonicalUuid(LastElement(Repository))) {
    return base::Fail(
        base::Error::New("archive protection repository must have its canonical ID"));
  }
  std::string state = *hooks + "/" + kArchiveProtectionDirName;
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory fails the directory check
  // below. A missing directory is a normal answer and its path is returned all the same.
  if (::lstat(state.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::pair{*hooks, state};
    return base::Fail(base::SystemError("lstat " + state, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::New("archive protection state must be a real directory"));
  }
  return std::pair{*hooks, state};
}

std::string archiveAuditName(std::uint64_t epoch, std::string_view state) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so the names sort by epoch.
  return fmt::format("{:020d}-{}.json", epoch, state);
}

base::Result<ArchiveProtectionRecord> readArchiveAudit(const std::string& path) {
  base::Result<std::string> text = readBoundedArchiveFile(
      path, kMaxArchiveProtectionBytes,
      base::Error::New("archive audit is not a bounded regular file"));
  if (!text) return base::Fail(text.error());
  // A text of exactly 8192 bytes still passes.
  if (text->size() > kMaxArchiveProtectionBytes) {
    return base::Fail(base::Error::New("archive audit exceeded its limit"));
  }
  ArchiveProtectionRecord record;
  if (base::Error err = decodeArchiveRecord(*text, record, base::json::Mode::kStrict,
                                            base::Error::New("trailing archive audit data"))) {
    return base::Fail(err);
  }
  if (base::Error err = record.validate()) return base::Fail(err);
  return record;
}

base::Result<std::optional<ArchiveProtectionRecord>> readArchiveProtection(
    const std::string& repository) {
  ArchiveProtection protection;
  protection.Repository = repository;
  base::Result<std::pair<std::string, std::string>> dirs = protection.paths();
  if (!dirs) return base::Fail(dirs.error());
  const std::string& state_dir = dirs->second;
  struct stat st {};
  // Absence alone means that there is no protection. After another lstat failure the function goes
  // on to read the record.
  if (::lstat(state_dir.c_str(), &st) != 0 && errno == ENOENT) {
    return std::optional<ArchiveProtectionRecord>{};
  }
  const base::Error not_bounded =
      base::Error::New("archive protection record is not a bounded regular file");
  base::Result<std::string> text =
      readBoundedArchiveFile(state_dir + "/policy.json", kMaxArchiveProtectionBytes, not_bounded);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxArchiveProtectionBytes) return base::Fail(not_bounded);
  ArchiveProtectionRecord record;
  if (base::Error err = decodeArchiveRecord(
          *text, record, base::json::Mode::kStrict,
          base::Error::New("trailing archive protection data"))) {
    return base::Fail(err);
  }
  if (base::Error err = record.validate()) return base::Fail(err);
  // Ties the record to the directory name, so a state directory copied into another repository is
  // refused.
  if (record.repo_id != LastElement(repository)) {
    return base::Fail(base::Error::New("archive protection belongs to another repository"));
  }
  // The audit name comes from the record itself: epoch 8 in state released leads to
  // 00000000000000000008-released.json. An unreadable audit and one that differs in some member
  // give the same error.
  base::Result<ArchiveProtectionRecord> audit =
      readArchiveAudit(state_dir + "/" + archiveAuditName(record.epoch, record.state));
  if (!audit || !(*audit == record)) {
    return base::Fail(base::Error::New("archive protection audit is missing or inconsistent"));
  }
  base::Error open_err;
  if (!RepositoryUUIDMatches(repository, record.repository_uuid, &open_err)) {
    if (open_err) return base::Fail(open_err);
    return base::Fail(base::Error::New("archive protection repository UUID changed"));
  }
  return std::optional<ArchiveProtectionRecord>{std::move(record)};
}

base::Error CheckArchiveWrite(const std::string& repository) {
  // The empty check has to come first, because front() on an empty string is undefined.
  if (repository.empty() || repository.front() != '/') {
    return base::Error::New("archive guard requires an absolute repository");
  }
  const std::string state_dir = repository + "/hooks/" + kArchiveProtectionDirName;
  struct stat st {};
  // This lookup comes before the checks of the repository itself, so an unprotected path passes
  // without them.
  if (::lstat(state_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SystemError("lstat " + state_dir, errno);
  }
  base::Result<std::optional<ArchiveProtectionRecord>> record = readArchiveProtection(repository);
  if (!record) return base::Wrapf(record.error(), "cannot establish archive protection: {}");
  // If the state directory vanishes after the lookup above, the record is empty and the write is
  // refused.
  if (*record && (*record)->state == kArchiveStateReleased) return {};
  return ErrArchiveReadOnly;
}

}  // namespace torvex::repoworker
