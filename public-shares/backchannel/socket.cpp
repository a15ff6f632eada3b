/*
 * Opens a Unix listening socket, replacing a leftover file only when a connection to it is
 * refused. ListenUnix checks the directory chain, examines and probes whatever is at the path,
 * then binds and sets group and mode. The lstat result taken after bind is the file's identity;
 * cleanup hands it to removeOwnedSocket, which leaves a file alone once it no longer matches.
 * AllowedPeers stands apart and turns a group name into a set of uids.
 */
#include "public-shares/backchannel/socket.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/path.hpp"
#include "base/users.hpp"

namespace torvex::publicshares::backchannel {

namespace {

constexpr int kConnectWaitMs = 250;

// Callers unlink a file only on kRefused, where the socket file exists but nobody listens. A
// timeout or other failure is kOther, with the cause in `other`, and leaves the file in place.
enum class Probe { kListening, kRefused, kOther };

// Connects to the socket at `path` for at most 250 ms.
Probe ProbeSocket(const std::string& path, base::Error& other) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    other = base::Error::New("socket path too long");
    return Probe::kOther;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    other = base::SystemError("socket", errno);
    return Probe::kOther;
  }
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  // The connect may be pending rather than failed. SO_ERROR then overwrites err, 0 giving
  // kListening; a poll that times out becomes ETIMEDOUT and so kOther, never kRefused.
  if (err == EINPROGRESS || err == EAGAIN) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, kConnectWaitMs) == 1) {
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    } else {
      err = ETIMEDOUT;
    }
  }
  if (err == 0) return Probe::kListening;
  if (err == ECONNREFUSED) return Probe::kRefused;
  other = base::SystemError("dial unix " + path, err);
  return Probe::kOther;
}

}  // namespace

base::Error socketDirectory(const std::string& socket_path, uid_t owner,
                            std::optional<gid_t> group) {
  if (!base::IsAbsolute(socket_path)) {
    return base::Error::New("backchannel socket path must be absolute");
  }
  const std::string dir = base::DirPath(base::CleanPath(socket_path));
  // Resolving symlinks first makes each DirPath step below reach the real parent directory.
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    base::Error cause = base::SystemError("lstat " + dir, errno);
    return base::Error::Wrapping(cause,
                                 "backchannel directory must already exist: " + cause.text());
  }
  std::string at = resolved;
  // For a resolved directory /run/app this visits /run/app, /run and /. `first` marks the socket's
  // own directory, which is held to stricter rules than its ancestors.
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return base::SystemError("lstat " + at, errno);
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner)) {
      return base::Error::New("untrusted backchannel directory owner: " + at);
    }
    // A root-owned 01777 directory passes as an ancestor, because the sticky bit stops accounts
    // from renaming or deleting entries of others. The same directory fails as the socket's own.
    if ((st.st_mode & 022) != 0 && (first || st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0)) {
      return base::Error::New("backchannel directory is writable by other accounts: " + at);
    }
    // Group write is already ruled out here, so the group can hold at most 050. Mode 0750 passes
    // only if `group` is the directory's group; 0751 fails for any group.
    if (first &&
        ((st.st_mode & 07) != 0 || ((st.st_mode & 070) != 0 && (!group || st.st_gid != *group)))) {
      return base::Error::New(
          "backchannel directory must be private or restricted to the socket group: " + at);
    }
    if (at == "/") return {};
    at = base::DirPath(at);
  }
}

base::Result<struct stat> checkedSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 07) != 0) {
    return base::Fail(
        base::Error::New("backchannel endpoint must be a Unix socket without access for others"));
  }
  return st;
}

base::Error removeOwnedSocket(const std::string& path, const struct stat& identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A file that is already gone counts as removed.
    if (errno == ENOENT) return {};
    return base::SystemError("lstat " + path, errno);
  }
  // An inode number can be reused once its file is deleted, so the modification time is compared
  // as well.
  if (st.st_dev != identity.st_dev || st.st_ino != identity.st_ino ||
      st.st_mtim.tv_sec != identity.st_mtim.tv_sec ||
      st.st_mtim.tv_nsec != identity.st_mtim.tv_nsec) {
    return base::Error::New("backchannel socket was replaced");
  }
  // A matching file is still probed, so a caller must close its own listener first or the removal
  // is refused.
  base::Error other;
  switch (ProbeSocket(path, other)) {
    case Probe::kListening:
      return base::Error::New("backchannel socket is listening; refusing removal");
    case Probe::kRefused:
      if (::unlink(path.c_str()) != 0) return base::SystemError("remove " + path, errno);
      return {};
    case Probe::kOther:
      break;
  }
  return base::Error::Wrapping(other, "cannot safely remove backchannel socket: " + other.text());
}

void Listener::Shutdown() const {
  // The descriptor stays open, so its number cannot be reused while another thread is still in
  // accept.
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

base::Result<Listening> ListenUnix(const std::string& path, const std::string& group) {
  mode_t mode = 0600;
  std::optional<gid_t> gid;
  if (!group.empty()) {
    base::Result<base::GroupInfo> info = base::LookupGroup(group);
    if (!info) return base::Fail(info.error());
    gid = info->gid;
    mode = 0660;
  }
  const uid_t euid = ::geteuid();
  if (base::Error err = socketDirectory(path, euid, gid)) return base::Fail(err);

  base::Result<struct stat> existing = checkedSocket(path);
  if (!existing) {
    if (!existing.error().is(base::ErrNotExist)) return base::Fail(existing.error());
  } else {
    // The directory must also suit the existing socket's owner and group: if it has group bits
    // set, a leftover socket of a different group is refused here.
    if (base::Error err = socketDirectory(path, existing->st_uid, existing->st_gid)) {
      return base::Fail(err);
    }
    if (existing->st_uid != euid) {
      return base::Fail(base::Error::New("backchannel socket belongs to another account"));
    }
    base::Error other;
    switch (ProbeSocket(path, other)) {
      case Probe::kListening:
        return base::Fail(base::Error::New("backchannel socket is already listening"));
      case Probe::kRefused:
        if (base::Error err = removeOwnedSocket(path, *existing)) return base::Fail(err);
        break;
      case Probe::kOther:
        return base::Fail(base::Error::Wrapping(
            other, "cannot establish that backchannel socket is stale: " + other.text()));
    }
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Error::New("listen unix " + path + ": socket path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::SystemError("socket", errno));
  // bind never replaces a file. One that appeared since the check above makes it fail, and is not
  // unlinked because it is not ours.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::SystemError("listen unix " + path, errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    base::Error err = base::SystemError("listen unix " + path, errno);
    (void)::unlink(path.c_str());
    return base::Fail(err);
  }
  // Taken before the group and mode change, which is fine for later comparison: chown and chmod
  // update the change time, not the modification time.
  struct stat identity {};
  if (::lstat(path.c_str(), &identity) != 0) {
    return base::Fail(base::SystemError("lstat " + path, errno));
  }
  auto listener = std::make_shared<Listener>(std::move(fd));
  base::Error setup;
  if (gid) {
    int rc = 0;
    // A uid of -1 leaves the owner as it is. The group is set before the mode so that the group
    // bits of 0660 go to gid, not to the group the file was created with.
    while ((rc = ::lchown(path.c_str(), static_cast<uid_t>(-1), *gid)) != 0 && errno == EINTR) {
    }
    if (rc != 0) setup = base::SystemError("chown " + path, errno);
  }
  if (!setup && ::chmod(path.c_str(), mode) != 0) setup = base::SystemError("chmod " + path, errno);
  if (!setup) {
    if (base::Result<struct stat> again = checkedSocket(path); !again) setup = again.error();
  }
  if (setup) {
    (void)listener->Close();
    (void)removeOwnedSocket(path, identity);
    return base::Fail(setup);
  }
  // Copies of the cleanup function share this flag, so the body runs once however many copies are
  // called. The captured listener also stays alive as long as a copy does.
  auto once = std::make_shared<std::once_flag>();
  Listening out{listener, [listener, path, identity, once] {
                  std::call_once(*once, [&] {
                    (void)listener->Close();
                    (void)removeOwnedSocket(path, identity);
                  });
                }};
  return out;
}

base::Result<std::set<uid_t>> AllowedPeers(const std::string& group) {
  std::set<uid_t> allowed = {0, ::geteuid()};
  if (group.empty()) return allowed;
  struct group* g = ::getgrnam(group.c_str());
  if (g == nullptr) return base::Fail(base::Error::New("group: unknown group " + group));
  // getgrnam returns static storage that later lookups may overwrite, so the gid and names are
  // copied out before LookupUser runs. Members that cannot be looked up are skipped below.
  const gid_t gid = g->gr_gid;
  std::vector<std::string> members;
  for (char** m = g->gr_mem; *m != nullptr; ++m) members.emplace_back(*m);
  for (const std::string& name : members) {
    if (base::Result<base::UserInfo> user = base::LookupUser(name)) allowed.insert(user->uid);
  }
  static std::mutex pwent_mu;  // getpwent walks one shared cursor
  std::lock_guard lock(pwent_mu);
  ::setpwent();
  // gr_mem need not list accounts that have the group as their primary one, so these are found by
  // walking the account database.
  while (struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid) allowed.insert(pw->pw_uid);
  }
  ::endpwent();
  return allowed;
}

}  // namespace torvex::publicshares::backchannel
