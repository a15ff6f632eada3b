/*
 * Hands out temporary files in one root and sweeps those that are no longer held. Create records
 * the new name in in_use_ and returns a function that takes it out again; Sweep spares the names
 * still in that set.
 */
#include "public-shares/storage/staging.hpp"

#include <memory>

#include "base/confined_dir.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::storage {

base::Result<StagedFile> Staging::Create() {
  // Held from before the file exists until its name is recorded; otherwise a concurrent Sweep
  // could remove it in between.
  std::lock_guard lock(mu_);
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(Root);
  if (!dir) return base::Fail(dir.error());
  base::Result<TempFile> temp = CreateTemp(*dir, kStagingPrefix, random);
  if (!temp) return base::Fail(temp.error());
  in_use_.insert(temp->name);
  // Copies of the release function share this flag, so a second call through another copy does
  // nothing either.
  auto once = std::make_shared<std::once_flag>();
  std::string name = temp->name;
  std::function<void()> release = [this, once, name] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      in_use_.erase(name);
    });
  };
  return StagedFile{std::move(temp->file), std::move(temp->name), std::move(release)};
}

SweepOutcome Staging::Sweep(const base::Context& ctx, base::Time /*now*/) {
  std::lock_guard lock(mu_);
  return SweepTempFiles(ctx, Root, kStagingPrefix,
                        [this](const std::string& name) { return in_use_.contains(name); });
}

}  // namespace torvex::publicshares::storage
