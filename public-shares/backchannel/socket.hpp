// The authority's Unix socket: the trust check of its directory, opening
// it (replacing a stale file left by a crash, never a live one) and
// removing it only while it is still the file this process made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::publicshares::backchannel {

// Every directory from the socket's up to "/" is a real directory owned by
// root or `owner`, not writable by group or others (unless a root-owned
// sticky ancestor), and the socket's own directory grants others nothing
// and its group at most read and search, only when it is `group`.
base::Error socketDirectory(const std::string& socket_path, uid_t owner,
                            std::optional<gid_t> group);

// The identity of the socket file at `path` (not followed): a Unix socket
// without any permission bit for others, else "backchannel endpoint must
// be a Unix socket without access for others". A missing path is the
// lstat error (wrapping base::ErrNotExist).
base::Result<struct stat> checkedSocket(const std::string& path);

// Removes the socket at `path` when it is still `identity` (device, inode,
// modification time) and nothing listens on it.
base::Error removeOwnedSocket(const std::string& path, const struct stat& identity);

// The listening socket. Shutdown wakes a thread blocked in accept; closing
// never removes the file.
class Listener {
 public:
  explicit Listener(base::Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] int fd() const { return fd_.get(); }
  void Shutdown() const;
  base::Error Close() { return fd_.close(); }

 private:
  base::Fd fd_;
};

struct Listening {
  std::shared_ptr<Listener> listener;
  // Closes the listener, then removes the socket file if it is still ours.
  std::function<void()> cleanup;
};

// Opens the socket at `path`: mode 0600, or 0660 and the group `group`
// when one is named.
base::Result<Listening> ListenUnix(const std::string& path, const std::string& group);

// Who may talk to the socket: root, this process's user, and every
// account that `group` lists as a member or has as its primary group.
base::Result<std::set<uid_t>> AllowedPeers(const std::string& group);

}  // namespace torvex::publicshares::backchannel
