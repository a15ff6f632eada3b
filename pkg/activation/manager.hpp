// The activation manager: the server's authority on which client
// installations may log in over SSH.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/activation/config.hpp"

namespace torvex::activation {

// What a program wrote to standard output and standard error together, and
// how it failed: a failed start or a non-zero exit.
struct CommandOutput {
  std::string output;
  base::Error error;
};

// Runs a program directly (no shell) with an argument vector.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutput Output(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) = 0;
};

// The default runner: the process environment inherited, both streams
// into one buffer, the program (and its process group) killed when the
// context ends.
class ExecRunner : public CommandRunner {
 public:
  CommandOutput Output(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) override;
};

class Manager {
 public:
  [[nodiscard]] const activation::Config& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<CommandRunner>& runner() const { return runner_; }
  // True when the caller already holds <Root>/.service-wc.lock.
  [[nodiscard]] bool service_working_copy_held() const { return serviceWorkingCopyHeld_; }

 private:
  friend base::Result<Manager> New(std::shared_ptr<CommandRunner> runner, const Config& config);
  friend base::Result<Manager> NewUnderServiceWorkingCopyLock(std::shared_ptr<CommandRunner> runner,
                                                              const Config& config);

  Manager(Config config, std::shared_ptr<CommandRunner> runner)
      : config_(std::move(config)), runner_(std::move(runner)) {}

  activation::Config config_;
  std::shared_ptr<CommandRunner> runner_;
  base::Clock clock_;
  bool serviceWorkingCopyHeld_ = false;
};

// Checks the settings and builds a manager without touching any file; a
// missing runner means ExecRunner.
base::Result<Manager> New(std::shared_ptr<CommandRunner> runner, const Config& config);

// As New, for a process that already holds <Root>/.service-wc.lock: the
// manager never takes that lock itself (taking it again would wait on the
// process's own lock).
base::Result<Manager> NewUnderServiceWorkingCopyLock(std::shared_ptr<CommandRunner> runner,
                                                     const Config& config);

}  // namespace torvex::activation
