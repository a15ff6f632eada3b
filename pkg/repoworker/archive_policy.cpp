/*
 * Holds the rules for archive policies, release audits and runtime protection records, plus the
 * digest and the bounded file read they go with. Validating a policy that is being released, or
 * has been, passes control to its audit, which validates the embedded previous policy and runtime
 * record and compares them with the releasing policy. The checks run in order and the first
 * failure is returned, so later comparisons can build on values already checked.
 */
#include "pkg/repoworker/archive_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"

namespace torvex::repoworker {
namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

// A SHA-256 digest of 32 bytes takes 64 hex digits. Upper-case digits are refused.
bool LowerHex32(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The limit counts bytes, not characters. The explicit length 3 is needed because the set starts
// with a NUL and would otherwise be empty.
bool archiveReleaseText(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !base::IsBlank(text) &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

base::Error RepositoryArchivePolicy::validate() const {
  if (schema != kArchivePolicySchema || revision < 0 || epoch < 1 || !started_at.is_set() ||
      !OneOf(state, {kArchiveStatePreparing, kArchiveStateFreezing, kArchiveStateArchived,
                     kArchiveStateReleasing, kArchiveStateReleased})) {
    return base::Error::New("canonical archive policy is invalid");
  }
  if (!base::IsCanonicalUuid(operation_id) || !base::IsCanonicalUuid(repository_uuid)) {
    return base::Error::New("canonical archive policy contains invalid UUID");
  }
  if (state == kArchiveStateReleasing || state == kArchiveStateReleased) {
    if (!release.has_value()) {
      return base::Error::New("administrative release requires canonical audit");
    }
    // The policy passes itself along, so that the audit can compare its own identity, epoch and
    // time with the policy that carries it.
    return release->validatePolicy(*this);
  }
  if (release.has_value()) return base::Error::New("unexpected archive release audit");
  return {};
}

base::Error ArchiveReleaseAudit::validatePolicy(const RepositoryArchivePolicy& releasing) const {
  if (schema != kArchiveReleaseSchema || !requested_at.is_set() ||
      !archiveReleaseText(actor, 128) || !archiveReleaseText(reason, 1024)) {
    return base::Error::New("invalid canonical administrative release audit");
  }
  if (!base::IsCanonicalUuid(repo_id) || !base::IsCanonicalUuid(operation_id)) {
    return base::Error::New("invalid release audit identity");
  }
  // The order matters: a previous policy with a release, or in a state other than archived, is
  // refused before validate() runs on it, so that call cannot lead back into this method. Refusing
  // the largest epoch keeps previous.epoch + 1 below from wrapping to 0.
  if (previous.release.has_value() || previous.state != kArchiveStateArchived ||
      previous.validate() || previous.epoch == std::numeric_limits<std::uint64_t>::max() ||
      operation_id == previous.operation_id ||
      previous_sha256 != archivePolicyDigest(previous)) {
    return base::Error::New("release audit does not bind an archived policy");
  }
  const ArchiveProtectionRecord& rt = runtime_before;
  // The runtime record must describe the same archived state as the previous policy, down to its
  // operation and revision.
  if (rt.validate() || rt.state != kArchiveStateArchived || rt.repo_id != repo_id ||
      rt.epoch != previous.epoch || rt.operation_id != previous.operation_id ||
      rt.repository_uuid != previous.repository_uuid || rt.revision != previous.revision) {
    return base::Error::New("release audit runtime binding is invalid");
  }
  // A release takes the next epoch and the audit's own operation id, but keeps repository and
  // revision. With a previous epoch of 7, the runtime record must say 7 and the releasing policy
  // 8.
  if (releasing.operation_id != operation_id || releasing.epoch != previous.epoch + 1 ||
      releasing.repository_uuid != previous.repository_uuid ||
      releasing.revision != previous.revision ||
      releasing.started_at.instant != requested_at.instant) {
    return base::Error::New("release policy differs from its administrative audit");
  }
  return {};
}

base::Error ArchiveProtectionRecord::validate() const {
  if (schema != kArchiveProtectionSchema || epoch < 1 || revision < 0 || !at.is_set()) {
    return base::Error::New("invalid archive protection record");
  }
  if (!base::IsCanonicalUuid(repo_id) || !base::IsCanonicalUuid(repository_uuid) ||
      !base::IsCanonicalUuid(operation_id)) {
    return base::Error::New("archive protection requires canonical UUIDs");
  }
  // Narrower than the policy's states: "preparing" and "releasing" are not valid in a protection
  // record.
  if (!OneOf(state, {kArchiveStateFreezing, kArchiveStateArchived, kArchiveStateReleased})) {
    return base::Error::New("invalid archive protection state");
  }
  // A reason is optional until the state is "released", which needs both a non-blank reason and a
  // preceding digest. The form of the digest is checked next.
  if (reason.size() > 1024 || reason.find('\0') != std::string::npos ||
      (state == kArchiveStateReleased && (base::IsBlank(reason) || previous_sha256.empty()))) {
    return base::Error::New("administrative archive release requires a bounded reason");
  }
  if (!previous_sha256.empty() && !LowerHex32(previous_sha256)) {
    return base::Error::New("invalid preceding archive protection digest");
  }
  return {};
}

base::Result<std::string> readBoundedArchiveFile(const std::string& path, std::size_t limit,
                                                 const base::Error& not_bounded) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return base::Fail(not_bounded);
  }
  // The path may change after lstat: O_NOFOLLOW makes the open fail on a symbolic link, and
  // O_NONBLOCK keeps it from waiting for a writer if a FIFO is there.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  return base::ReadAll(fd->get(), limit + 1);
}

std::string archivePolicyDigest(const RepositoryArchivePolicy& policy) {
  // Encoding the decoded values again means that spacing in the file they came from has no effect
  // on the digest.
  base::Result<std::string> text = base::json::EncodeIndented(policy);
  // Every member of the policy encodes; an empty text would be a digest of
  // nothing that no stored digest matches.
  std::string bytes = text ? *text + "\n" : std::string();
  return base::Sha256Hex(bytes);
}

}  // namespace torvex::repoworker
