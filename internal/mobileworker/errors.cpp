/*
 * Defines the shared error values and decides whether a failure means a full disk. There are two
 * routes to that answer: `IsStorageFull` examines an error object by identity and by system error
 * code, while `svnStorageFull` scans the text a Subversion command printed, where no error object
 * exists.
 */
#include "internal/mobileworker/errors.hpp"

#include <cerrno>

#include "base/strings.hpp"

namespace torvex::mobileworker {

// A namespace-level `const` is private to its source file by default; the `extern` declarations in
// the included header make these visible elsewhere.
const base::Error ErrAccessDenied = base::Error::New("mobile: access denied");
const base::Error ErrAutomaticShared =
    base::Error::New("mobile: automatic upload into a repository shared with another realm");
const base::Error ErrDirectoryTooLarge =
    base::Error::New("mobile: directory listing exceeds limit");
const base::Error ErrDrawersUnavailable =
    base::Error::New("mobile: drawer projection is unavailable");
const base::Error ErrNotDirectory = base::Error::New("mobile: path is not a directory");
const base::Error ErrReadLimit = base::Error::New("mobile: download exceeds size limit");
const base::Error ErrReadStorage = base::Error::New("mobile: download storage unavailable");
const base::Error ErrStorageFull = base::Error::New("server storage is full");

const base::Error errFrameHeaderTooLarge = base::Error::New("mobile frame header too large");
const base::Error errNotTreePack = base::Error::New("not a torvex tree pack");
const base::Error errOperationUncertain = base::Error::New("operation commit is not yet confirmed");
const base::Error errTreeIncomplete = base::Error::New("tree file count does not match the header");
const base::Error errTreePayloadCorrupt =
    base::Error::New("tree payload corrupt: sha256 or size mismatch");
const base::Error errUploadLimit = base::Error::New("upload exceeds file count or size limit");

namespace {

// Every node of the chain, joins included, not only the first system error.
bool HasErrno(const base::Error& err, int code) {
  // A join of EIO and ENOSPC may yield EIO here, so a mismatch proves nothing and the causes are
  // searched in turn.
  if (const base::SysErrno* sys = err.as<base::SysErrno>(); sys && sys->code == code) return true;
  for (const base::Error& cause : err.causes()) {
    if (HasErrno(cause, code)) return true;
  }
  return false;
}

}  // namespace

bool IsStorageFull(const base::Error& err) {
  if (!err) return false;
  // `is` compares identity: another error with the same text does not count.
  return err.is(ErrStorageFull) || HasErrno(err, ENOSPC) || HasErrno(err, EDQUOT);
}

bool svnStorageFull(std::string_view stderr_text) {
  constexpr std::string_view kFullDisk = "svn: E000028:";
  while (!stderr_text.empty()) {
    const std::size_t end = stderr_text.find('\n');
    const std::string_view line = stderr_text.substr(0, end);
    if (base::TrimSpace(line).starts_with(kFullDisk)) return true;
    // Needed for a last line without a line feed: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (end == std::string_view::npos) break;
    stderr_text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace torvex::mobileworker
