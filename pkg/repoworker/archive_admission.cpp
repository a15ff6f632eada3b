/*
 * Reads the archive admission fence from disk and decides whether writes must be refused. Held()
 * relies on read(), which takes a checked path from directory() and then examines, decodes and
 * validates the record. An absent fence directory is the one case that gives no record and no
 * error. Nothing is cached, so each call looks at the file system again.
 */
#include "pkg/repoworker/archive_admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/uuid.hpp"

namespace torvex::repoworker {

const base::Error ErrArchiveReadOnly =
    base::Error::New("archive is read-only; use a controlled server-side append");

namespace {

constexpr std::size_t kMaxFenceBytes = 4096;

// Parsing alone is not enough: the id must also print back as the very same text, which rules out
// spellings that parse but are not canonical.
bool CanonicalUuid(const std::string& text) {
  base::Result<base::Uuid> id = base::ParseUuid(text);
  return id && id->to_string() == text;
}

}  // namespace

base::Error ArchiveAdmissionBinding::validate() const {
  if (schema != kArchiveAdmissionSchema || epoch == 0 || revision < 0 || changed_at.is_zero() ||
      (state != "held" && state != "open")) {
    return base::Error::New("invalid archive admission state");
  }
  if (!CanonicalUuid(repo_id) || !CanonicalUuid(operation_id) || !CanonicalUuid(repository_uuid)) {
    return base::Error::New("invalid archive admission identity");
  }
  return {};
}

base::Result<std::string> ArchiveAdmissionFence::directory() const {
  if (Root.empty() || Root.front() != '/') {
    return base::Fail(base::Error::New("archive admission root must be absolute"));
  }
  std::string dir = Root + "/archive-admission";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the directory test below even when
  // it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return dir;
    return base::Fail(base::SystemError("lstat " + dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::New("archive admission must be a real directory"));
  }
  return dir;
}

base::Result<std::optional<ArchiveAdmissionBinding>> ArchiveAdmissionFence::read() const {
  base::Result<std::string> dir = directory();
  if (!dir) return base::Fail(dir.error());
  struct stat st {};
  // directory() returns the same path whether or not the directory exists, so absence has to be
  // told apart here.
  if (::lstat(dir->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<ArchiveAdmissionBinding>();
    return base::Fail(base::SystemError("lstat " + *dir, errno));
  }
  // A fence directory without its record is not an open fence.
  std::string path = *dir + "/state.json";
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFenceBytes)) {
    return base::Fail(base::Error::New("unsafe archive admission file"));
  }
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxFenceBytes + 1);
  if (!text) return base::Fail(text.error());

  ArchiveAdmissionBinding record;
  // Decoding stops after the first JSON value and yields the offset behind it; what follows is
  // judged separately below.
  base::Result<std::size_t> end = base::json::DecodeFirst(*text, record);
  if (!end) return base::Fail(end.error());
  if (base::json::InspectTail(*text, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("trailing archive admission data"));
  }
  if (base::Error err = record.validate()) return base::Fail(err);
  return std::optional<ArchiveAdmissionBinding>(std::move(record));
}

std::pair<bool, base::Error> ArchiveAdmissionFence::Held() const {
  base::Result<std::optional<ArchiveAdmissionBinding>> record = read();
  // The error travels with true, so a caller that looks only at the flag still refuses to write.
  if (!record) return {true, record.error()};
  return {record->has_value() && (*record)->state == "held", base::Error()};
}

}  // namespace torvex::repoworker
