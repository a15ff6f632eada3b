/*
 * Judges from a root's status file whether its last maintenance pass succeeded and is recent
 * enough. The check moves from name to open file to text to record to verdict, and the first step
 * that fails ends it with its own error. Once the text has been read, the record goes back beside
 * any error, so a caller can still show the state it names.
 */
#include "public-shares/storage/maintenance_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/confined_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "public-shares/storage/maintenance.hpp"

namespace torvex::publicshares::storage {

namespace {

const base::Error ErrUnsafeStatus = base::Error::New("unsafe maintenance status");
const base::Error ErrStatusTail = base::Error::New("invalid maintenance status tail");
const base::Error ErrUnhealthy = base::Error::New("storage maintenance failed, running or stale");

// The size limit is inclusive: 16384 bytes pass, 16385 do not. Mode 0600 passes, while 0640 fails
// on its group read bit.
bool SafeStatusFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
         st.st_size <= static_cast<off_t>(kMaintenanceStatusLimit);
}

bool Healthy(const MaintenanceStatus& s, base::Duration interval, base::Time now) {
  if (interval < base::Duration(1)) interval = kDefaultCleanupInterval;
  // Doubling could overflow, so an interval above half the maximum gets the maximum as its age
  // limit. With 30 s the limit is 60 s, and an age of exactly 60 s still passes.
  const base::Duration stale_after = interval > base::Duration::max() / 2
                                         ? base::Duration::max()
                                         : interval * 2;
  // Requiring last_success to equal finished_at ties the success to this very pass, because a
  // failed pass carries an earlier success along. A now before finished_at also counts as
  // unhealthy.
  return s.schema == kMaintenanceSchema && s.state == kStateChecked && !s.started_at.is_zero() &&
         !s.last_success.is_zero() && s.finished_at >= s.started_at &&
         s.last_success == s.finished_at && now >= s.finished_at &&
         now.sub(s.finished_at) <= stale_after && s.Entries >= 0 && s.Files >= 0 &&
         s.Bytes >= 0 && s.Active >= 0;
}

}  // namespace

std::pair<MaintenanceStatus, base::Error> DecodeMaintenanceStatus(std::string_view text) {
  MaintenanceStatus status;
  base::Result<std::size_t> end = base::json::DecodeFirst(text, status, base::json::Mode::kLenient);
  if (!end) return {status, end.error()};
  if (base::json::InspectTail(text, *end).kind != base::json::TailKind::kEnd) {
    return {status, ErrStatusTail};
  }
  return {status, {}};
}

std::pair<MaintenanceStatus, base::Error> CheckMaintenance(const std::string& root,
                                                           base::Duration interval, base::Time now) {
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root);
  if (!dir) return {{}, dir.error()};
  base::Result<struct stat> named = dir->stat(kMaintenanceStatusFile);
  if (!named) {
    if (base::ErrnoOf(named.error()) == ELOOP) return {{}, ErrUnsafeStatus};  // a link
    return {{}, named.error()};
  }
  if (!SafeStatusFile(*named)) return {{}, ErrUnsafeStatus};
  // The name may have changed since the stat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
  // keeps a FIFO from blocking the open.
  base::Result<base::Fd> file = dir->open(kMaintenanceStatusFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return {{}, file.error()};
  // Judge the file that was opened: the name is replaced by every pass.
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) {
    return {{}, base::SystemError(std::string("fstat ") + kMaintenanceStatusFile, errno)};
  }
  if (!SafeStatusFile(opened)) return {{}, ErrUnsafeStatus};
  base::Result<std::string> text = base::ReadAll(file->get(), kMaintenanceStatusLimit);
  if (!text) return {{}, text.error()};
  auto [status, err] = DecodeMaintenanceStatus(*text);
  if (err) return {status, err};
  if (!Healthy(status, interval, now)) return {status, ErrUnhealthy};
  return {status, {}};
}

}  // namespace torvex::publicshares::storage
