#include "internal/durable/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/syncdir_other.hpp"

namespace torvex::durable {

namespace {

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr int kCreateAttempts = 16;

// A fresh temporary file beside the target; its name is returned in `name`.
base::Result<base::Fd> CreateTemporary(const std::string& dir, const ReplaceOptions& options,
                                       std::string& name) {
  base::Error last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    base::Result<std::string> random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    name = dir + "/" + options.temp_prefix + base::HexEncode(*random) + options.temp_suffix;
    base::Result<base::Fd> fd =
        base::OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
    if (fd) return fd;
    last = fd.error();
    if (base::ErrnoOf(last) != EEXIST) break;
  }
  name.clear();
  return base::Fail(last);
}

base::Error WriteAndClose(base::Fd& fd, const std::string& name, std::string_view bytes,
                          const ReplaceOptions& options) {
  base::Error err;
  if (options.prepare) err = options.prepare(fd.get());
  if (!err && ::fchmod(fd.get(), options.mode) != 0)
    err = base::SystemError("chmod " + name, errno);
  if (!err) err = base::WriteAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = base::SystemError("fsync " + name, errno);
  base::Error close_err = fd.close();
  return err ? err : close_err;
}

}  // namespace

base::Error ReplaceFile(const std::string& target, std::string_view bytes,
                        const ReplaceOptions& options) {
  const std::string dir = DirectoryOf(target);
  if (options.parent_mode) {
    if (base::Error err = MkdirAll(dir, *options.parent_mode)) return err;
  }
  std::string temp;
  base::Result<base::Fd> fd = CreateTemporary(dir, options, temp);
  if (!fd) return fd.error();

  if (base::Error err = WriteAndClose(*fd, temp, bytes, options)) {
    (void)::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    base::Error err = base::SystemError("rename " + temp + " " + target, errno);
    (void)::unlink(temp.c_str());
    return err;
  }
  if (!options.sync_directory) return {};
  return SyncDirectory(dir);
}

}  // namespace torvex::durable
