/*
 * Builds a dial function bound to one socket path. NewUnixDialer checks the directory chain once
 * and remembers the directory's owner and group; each dial examines the socket file afresh against
 * them before Connect runs. A recreated socket is thus picked up without a new dialer.
 */
#include "public-shares/backchannel/unix_dialer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"
#include "public-shares/backchannel/socket.hpp"

namespace torvex::publicshares::backchannel {
namespace {

const base::Error ErrSocketDiffers = base::Error::New(
    "backchannel socket ownership or permissions differ from its protected directory");

base::Error Errno(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

base::Result<base::Fd> Connect(const base::Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("dial unix {}: path too long", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a full backlog returns EAGAIN instead of blocking past the context's
  // end.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(Errno("socket"));
  auto [limited, cancel] = base::WithTimeout(ctx, kConnectLimit);
  // A full backlog answers EAGAIN at once; try again until the limit.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(Errno("dial unix " + path));
    if (base::Error err = limited.wait_for(std::chrono::milliseconds(20))) {
      cancel();
      // If the caller's context has ended, its error is reported rather than that of the connect
      // limit.
      return base::Fail(ctx.err() ? ctx.err() : base::Wrapf(err, "dial unix {}: {}", path));
    }
  }
  cancel();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(Errno("fcntl"));
  }
  return fd;
}

}  // namespace

base::Result<DialFunc> NewUnixDialer(const std::string& socket_path) {
  const std::string dir = base::DirPath(socket_path);
  struct stat dst{};
  if (::stat(dir.c_str(), &dst) != 0) return base::Fail(Errno("stat " + dir));
  // Passing the directory's own owner and group means its ancestors must belong to root or that
  // same owner, while write access and access for others are still refused.
  if (base::Error err = socketDirectory(socket_path, dst.st_uid, dst.st_gid)) {
    return base::Fail(err);
  }
  const uid_t owner = dst.st_uid;
  const gid_t group = dst.st_gid;
  return DialFunc([socket_path, owner, group](const base::Context& ctx) -> base::Result<base::Fd> {
    struct stat st{};
    if (::lstat(socket_path.c_str(), &st) != 0) return base::Fail(Errno("lstat " + socket_path));
    // A root-owned directory admits a socket of any owner. The group matters only if the socket
    // grants it read or write: with directory group 50, a 0660 socket of group 51 fails, a 0600
    // one passes.
    const bool ok = S_ISSOCK(st.st_mode) && (st.st_mode & 07) == 0 &&
                    (owner == 0 || st.st_uid == owner) &&
                    ((st.st_mode & 060) == 0 || st.st_gid == group);
    if (!ok) return base::Fail(ErrSocketDiffers);
    return Connect(ctx, socket_path);
  });
}

}  // namespace torvex::publicshares::backchannel
