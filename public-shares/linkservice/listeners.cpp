/*
 * Opens the service's listening sockets and answers readers of the ban socket. Each listen
 * function makes a bound descriptor, hands its ownership to a shared FastCGIListener and returns
 * that with a cleanup function. For a Unix socket the file's lstat record is taken after the bind
 * and kept in the cleanup, which uses it to recognise the file. Both functions must run before
 * other threads create files, because the creation mask set around bind belongs to the whole
 * process.
 */
#include "public-shares/linkservice/listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/users.hpp"
#include "public-shares/backchannel/socket.hpp"
#include "public-shares/linkservice/dirs.hpp"
#include "public-shares/linkservice/endpoint.hpp"

namespace torvex::publicshares::linkservice {

namespace {

constexpr int kBacklog = 1024;
constexpr int kBanWriteSeconds = 1;

base::Result<base::Fd> listenTCP(const std::string& address) {
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(address, host, port)) return base::Fail(base::Error::New("tcp address is invalid"));
  const std::string host_text(host);
  const int number = std::stoi(std::string(port));
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_INET;
  // Both pointers view the same zeroed storage, which is large enough for either family; the
  // branch whose parse succeeds fills in the family, port and size.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(number));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(number));
    size = sizeof *v6;
  } else {
    return base::Fail(base::Error::New("tcp address is invalid"));
  }
  base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::SystemError("socket", errno));
  // Lets a restarted service bind the port while old connections on it are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    return base::Fail(base::SystemError("listen tcp " + address, errno));
  }
  if (::listen(fd.get(), kBacklog) != 0) return base::Fail(base::SystemError("listen tcp " + address, errno));
  return fd;
}

// A listening Unix socket at `path` created with exactly `mode`: the
// creation mask is set around bind, while the process has no thread that
// creates files.
base::Result<base::Fd> listenUnix(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero, which the zeroed addr already
  // supplies: with a 108-byte sun_path, 107 characters is the longest path.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Error::New("listen unix " + path + ": socket path too long"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::SystemError("socket", errno));
  // The mask holds the bits to take away: for mode 0660 it is 0117, and 0777 without 0117 leaves
  // 0660. The file thus never exists with wider permissions, as it would with a chmod after bind.
  const mode_t old = ::umask(~mode & 0777);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int saved = errno;
  ::umask(old);
  if (bound != 0) return base::Fail(base::SystemError("listen unix " + path, saved));
  if (::listen(fd.get(), kBacklog) != 0) {
    // bind has already created the file, so it is removed again here; errno is kept first because
    // unlink may change it.
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::SystemError("listen unix " + path, err));
  }
  return fd;
}

std::function<void()> unixCleanup(std::shared_ptr<FastCGIListener> listener, std::string path,
                                  struct stat identity) {
  // The function holds its own reference to the listener and copies of the path and identity, so
  // it can run after the caller's variables are gone.
  return [listener = std::move(listener), path = std::move(path), identity] {
    listener->Close();
    (void)backchannel::removeOwnedSocket(path, identity);
  };
}

}  // namespace

base::Result<Listening> ListenFastCGI(const Runtime& runtime) {
  const FastCGIConfig& c = runtime.Config.fastcgi;
  if (c.network == "tcp") {
    base::Result<base::Fd> fd = listenTCP(c.address);
    if (!fd) return base::Fail(fd.error());
    // release makes the Fd give up the descriptor, leaving the listener as its one owner.
    auto listener = std::make_shared<FastCGIListener>(fd->release());
    return Listening{listener, [listener] { listener->Close(); }};
  }
  // The group is looked up before anything is created, so an unknown name leaves no directory or
  // socket behind.
  std::optional<gid_t> group;
  if (!c.socket_group.empty()) {
    base::Result<base::GroupInfo> info = base::LookupGroup(c.socket_group);
    if (!info) return base::Fail(info.error());
    group = info->gid;
  }
  // Created directories let the web server's group through to the socket.
  if (auto made = makeDirs(base::DirPath(c.address), 0750, group); !made) {
    return base::Fail(made.error());
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused rather than followed.
  // ENOENT from unlink is accepted, since the path is then free anyway.
  if (::lstat(c.address.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(base::Error::New("fastcgi address exists and is not a socket"));
    if (::unlink(c.address.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::SystemError("remove " + c.address, errno));
    }
  } else if (errno != ENOENT) {
    return base::Fail(base::SystemError("lstat " + c.address, errno));
  }
  base::Result<base::Fd> fd = listenUnix(c.address, 0660);
  if (!fd) return base::Fail(fd.error());
  auto listener = std::make_shared<FastCGIListener>(fd->release());
  struct stat identity {};
  if (::lstat(c.address.c_str(), &identity) != 0 || !S_ISSOCK(identity.st_mode)) {
    const int err = errno;
    listener->Close();
    return base::Fail(base::SystemError("lstat " + c.address, err ? err : EEXIST));
  }
  if (group) {
    int rc = 0;
    // The uid of -1 leaves the owner unchanged, and a symbolic link would not be followed. The
    // second lstat then compares device and inode to confirm that the path still names the socket
    // recorded above.
    do {
      rc = ::fchownat(AT_FDCWD, c.address.c_str(), static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    struct stat after {};
    if (rc != 0 || ::lstat(c.address.c_str(), &after) != 0 || after.st_ino != identity.st_ino ||
        after.st_dev != identity.st_dev) {
      unixCleanup(listener, c.address, identity)();
      return base::Fail(base::Error::New("cannot assign FastCGI socket group"));
    }
    // The change of group altered the file's gid and change time, so the cleanup gets the newer
    // record.
    identity = after;
  }
  return Listening{listener, unixCleanup(listener, c.address, identity)};
}

base::Result<Listening> ListenAbuse(const Runtime& runtime) {
  const std::string& path = runtime.Config.abuse.signal_socket;
  if (path.empty()) return Listening{nullptr, [] {}};
  // Whoever owns the directory could swap the socket and feed the reader
  // forged bans: it must be this user's.
  struct stat dir {};
  // The mask 07777 includes the setuid, setgid and sticky bits, so a directory of mode 01700 is
  // refused as well as one of 0750.
  if (::lstat(base::DirPath(path).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
      (dir.st_mode & 07777) != 0700 || dir.st_uid != ::geteuid()) {
    return base::Fail(base::Error::New("abuse signal socket requires a private 0700 directory"));
  }
  struct stat st {};
  // Only ENOENT lets the start go on: even a socket left by an earlier run is refused here, unlike
  // at the FastCGI address.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Fail(base::Error::New("abuse signal socket path already exists or is inaccessible"));
  }
  base::Result<base::Fd> fd = listenUnix(path, 0600);
  if (!fd) return base::Fail(base::Error::New("cannot create abuse signal socket"));
  auto listener = std::make_shared<FastCGIListener>(fd->release());
  struct stat identity {};
  if (::lstat(path.c_str(), &identity) != 0 || !S_ISSOCK(identity.st_mode) ||
      (identity.st_mode & 0777) != 0600) {
    listener->Close();
    if (S_ISSOCK(identity.st_mode)) (void)backchannel::removeOwnedSocket(path, identity);
    return base::Fail(base::Error::New("cannot protect abuse signal socket"));
  }
  return Listening{listener, unixCleanup(listener, path, identity)};
}

void ServeAbuse(const Runtime& runtime, const base::Context& ctx,
                const std::shared_ptr<FastCGIListener>& listener) {
  // The context is looked at only between connections. A thread waiting in accept is ended by
  // closing the listener, as run does.
  while (!ctx.err()) {
    base::Fd conn(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // An interrupted call or a client that has already gone concerns one accept only; other
      // errors, including those after Close, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Connections are served one after another, so the timeout keeps a reader that takes no data
    // from blocking the next ones indefinitely.
    const timeval limit{kBanWriteSeconds, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    base::Result<std::string> text = base::json::EncodeCompact(runtime.Abuse->Snapshot());
    if (!text) continue;
    *text += "\n";
    (void)::send(conn.get(), text->data(), text->size(), MSG_NOSIGNAL);
  }
}

}  // namespace torvex::publicshares::linkservice
