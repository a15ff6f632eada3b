// Test helpers: a lock held by another process, through flock(1).
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "base/command.hpp"
#include "base/files.hpp"

namespace torvex::repoworker::testing {

// Holds an flock on `path` from a separate flock(1) process until released or
// destroyed. Start returns once the lock is held.
class LockHolder {
 public:
  enum class Kind { kExclusive, kShared };

  static base::Result<LockHolder> Start(const std::string& path, Kind kind = Kind::kExclusive) {
    base::Result<base::Pipe> pipe = base::MakePipe();
    if (!pipe) return base::Fail(pipe.error());
    base::Command cmd;
    cmd.path = "/usr/bin/flock";
    cmd.args = {kind == Kind::kShared ? "-s" : "-x", path, "/bin/sh", "-c",
                "echo locked; exec sleep 3600"};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdout_to = base::Output::ToFd(pipe->write.get());
    cmd.own_process_group = true;
    base::Result<base::Process> process = cmd.start(base::Background());
    if (!process) return base::Fail(process.error());
    (void)pipe->write.close();
    LockHolder holder(std::move(*process));
    base::Result<std::string> line = base::ReadAll(pipe->read.get(), 7);
    if (!line) return base::Fail(line.error());
    if (*line != "locked\n") return base::Fail(base::Errorf("flock(1) did not lock {}", path));
    return holder;
  }

  LockHolder(LockHolder&&) noexcept = default;
  LockHolder& operator=(LockHolder&&) = delete;
  ~LockHolder() { release(); }

  // Ends the holder; its lock is free once this returns.
  void release() {
    if (!process_) return;
    (void)process_->signal(SIGKILL);
    (void)process_->wait();
    process_.reset();
  }

 private:
  explicit LockHolder(base::Process process) : process_(std::move(process)) {}
  std::optional<base::Process> process_;
};

}  // namespace torvex::repoworker::testing
