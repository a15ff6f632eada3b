#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/serverinstall/platform/linux.hpp"

namespace torvex::serverinstall::platform {

base::Result<std::string> ensureSSHDInclude(const std::string& config, const std::string& rule) {
  std::string text;
  struct stat read_st {};
  {
    base::Result<base::Fd> fd = base::OpenFile(config, O_RDONLY | O_NOCTTY);
    if (!fd) return base::Fail(base::Wrapf(fd.error(), "read {}: {}", config));
    if (::fstat(fd->get(), &read_st) != 0) {
      return base::Fail(base::Wrapf(base::SystemError("stat", errno), "read {}: {}", config));
    }
    base::Result<std::string> all = base::ReadAll(fd->get(), 64 << 20);
    if (!all) return base::Fail(base::Wrapf(all.error(), "read {}: {}", config));
    text = std::move(*all);
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (base::TrimSpace(std::string_view(text).substr(start, end - start)) == rule) return std::string();
    start = end + 1;
  }
  // The edit replaces the name: a link there would be replaced by a copy of
  // its target, and a file swapped in since the read would lose its text.
  struct stat st {};
  if (::lstat(config.c_str(), &st) != 0)
    return base::Fail(base::SystemError("lstat " + config, errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != read_st.st_dev || st.st_ino != read_st.st_ino) {
    return base::Fail(base::Errorf("edit {}: not the regular file that was read", config));
  }
  const std::string backup = config + ".torvex-before-install";
  // From here on a failure takes the backup off again: the caller gets no
  // path to undo with, and sshd_config still holds its old text.
  const auto fail = [&](const base::Error& err) -> base::Result<std::string> {
    (void)::unlink(backup.c_str());
    return base::Fail(err);
  };
  if (base::Error err = copyFileMode(config, backup, 0)) {
    return fail(base::Wrapf(err, "backup {}: {}", config));
  }
  // Written beside it and renamed over it, so that sshd never finds a
  // half-written configuration, whatever fails.
  durable::ReplaceOptions options;
  options.temp_prefix = "." + base::BasePath(config) + ".torvex-include.";
  options.mode = st.st_mode & 07777;
  options.parent_mode = std::nullopt;
  options.prepare = [&st, &config](int fd) -> base::Error {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return base::SystemError("chown " + config, errno);
    return {};
  };
  // Flushed here, where a failure can still put the old text back.
  options.sync_directory = false;
  const auto replace = [&](std::string_view bytes) {
    return durable::ReplaceFile(config, bytes, options);
  };
  if (base::Error err = replace(text + "\nMatch all\n" + rule + "\n")) {
    return fail(base::Wrapf(err, "edit {}: {}", config));
  }
  if (base::Error err = durable::SyncDirectory(base::DirPath(config))) {
    if (base::Error back = replace(text)) {
      // Nothing left to fall back on: the backup stays for the operator.
      return base::Fail(base::Errorf("edit {}: {}; putting the old text back: {} (it is in {})",
                                     config, err.text(), back.text(), backup));
    }
    return fail(base::Wrapf(err, "edit {}: {}", config));
  }
  return backup;
}

base::Error copyFileMode(const std::string& src, const std::string& dst, mode_t mode) {
  base::Result<base::Fd> in = base::OpenFile(src, O_RDONLY | O_NOCTTY);
  if (!in) return in.error();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::SystemError("stat " + src, errno);
  if (mode == 0) mode = st.st_mode & 07777;
  const std::string parent = base::DirPath(dst);
  if (base::Result<base::Fd> dir = openDirCreating(parent, 0755); !dir) return dir.error();
  base::Result<base::Fd> out =
      base::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, mode);
  if (!out) return out.error();
  base::Result<std::string> all = base::ReadAll(in->get(), 64 << 20);
  base::Error copy_err = all ? base::WriteAll(out->get(), *all) : all.error();
  if (!copy_err && ::fsync(out->get()) != 0) copy_err = base::SystemError("fsync " + dst, errno);
  // Set explicitly: the creation mode went through the umask and an
  // existing file kept its own.
  if (!copy_err && ::fchmod(out->get(), mode) != 0) copy_err = base::SystemError("chmod " + dst, errno);
  base::Error close_err = out->close();
  if (copy_err) return copy_err;
  if (close_err) return close_err;
  return {};
}

}  // namespace torvex::serverinstall::platform
