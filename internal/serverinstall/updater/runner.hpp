// The one Runner of an installer run: its settings and the collaborators
// through which every action touches the release repository, the host and
// the operator.
#pragma once

#include <istream>
#include <memory>
#include <ostream>

#include "internal/serverinstall/config/config.hpp"
#include "internal/serverinstall/platform/backend.hpp"
#include "internal/serverinstall/platform/ownership.hpp"
#include "internal/serverinstall/svnfetch/fetcher.hpp"

namespace torvex::serverinstall::updater {

struct Runner {
  // Settings of this run, release key included.
  std::shared_ptr<config::Config> Config;
  std::shared_ptr<svnfetch::Fetcher> Fetcher;
  std::shared_ptr<platform::Backend> Platform;
  // Unset means the host's own.
  std::shared_ptr<const platform::OwnershipManager> Ownership;
  // Progress lines, the plan and prompts; answers to prompts.
  std::ostream* Out = nullptr;
  std::istream* In = nullptr;

  // The ownership manager in use: Ownership, or the host's when unset.
  [[nodiscard]] const platform::OwnershipManager& ownership() const;
};

// A Runner with these collaborators and the host's ownership manager.
Runner NewRunner(std::shared_ptr<config::Config> config, std::shared_ptr<svnfetch::Fetcher> fetcher,
                 std::shared_ptr<platform::Backend> platform, std::ostream& out, std::istream& in);

}  // namespace torvex::serverinstall::updater
