/*
 * Puts a Runner together from its collaborators and supplies the host's ownership manager when
 * none is set.
 */
#include "internal/serverinstall/updater/runner.hpp"

#include <utility>

namespace torvex::serverinstall::updater {

const platform::OwnershipManager& Runner::ownership() const {
  // One shared instance made at first use; being static, it outlives the returned reference.
  static const platform::SystemOwnership kSystem;
  return Ownership ? *Ownership : kSystem;
}

Runner NewRunner(std::shared_ptr<config::Config> config, std::shared_ptr<svnfetch::Fetcher> fetcher,
                 std::shared_ptr<platform::Backend> platform, std::ostream& out, std::istream& in) {
  Runner r;
  r.Config = std::move(config);
  r.Fetcher = std::move(fetcher);
  r.Platform = std::move(platform);
  r.Ownership = std::make_shared<platform::SystemOwnership>();
  // Only the addresses are kept, so both streams must outlive the Runner and its copies.
  r.Out = &out;
  r.In = &in;
  return r;
}

}  // namespace torvex::serverinstall::updater
