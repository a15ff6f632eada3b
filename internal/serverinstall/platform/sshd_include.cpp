#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/platform/linux.hpp"

namespace torvex::serverinstall::platform {

base::Result<std::string> ensureSSHDInclude(const std::string& config, const std::string& rule) {
  std::string text;
  {
    base::Result<base::Fd> fd = base::OpenFile(config, O_RDONLY | O_NOCTTY);
    if (!fd) return base::Fail(base::Wrapf(fd.error(), "read {}: {}", config));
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
  const std::string backup = config + ".torvex-before-install";
  if (base::Error err = copyFileMode(config, backup, 0)) {
    return base::Fail(base::Wrapf(err, "backup {}: {}", config));
  }
  base::Result<base::Fd> out = base::OpenFile(config, O_WRONLY | O_APPEND | O_NOCTTY);
  if (!out) return base::Fail(out.error());
  if (base::Error err = base::WriteAll(out->get(), "\nMatch all\n" + rule + "\n")) {
    return base::Fail(err);
  }
  if (::fsync(out->get()) != 0) return base::Fail(base::SystemError("fsync " + config, errno));
  if (base::Error err = out->close()) return base::Fail(err);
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
