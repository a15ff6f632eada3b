// The installer's run lock: one exclusive flock, tried once, so that only
// one installer action runs on a host and a second fails at once.
#pragma once

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::serverinstall::updater {

// Holds the open lock file; the lock lasts while it is open. The file is
// never written nor removed.
class runLock {
 public:
  runLock() = default;
  explicit runLock(base::Fd fd) : fd_(std::move(fd)) {}
  // Closing a closed or absent lock succeeds.
  base::Error Close() { return fd_.close(); }

 private:
  base::Fd fd_;
};

// One exclusive, non-blocking flock.
base::Error lockRunFile(int fd);

// The lock file's path: local.lock_path trimmed; else the state directory
// followed by ".lock"; else "/var/run/torvex-install.lock".
std::string runLockPath(const std::string& lock_path, const std::string& state_dir);

}  // namespace torvex::serverinstall::updater
