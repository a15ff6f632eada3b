#include "internal/serverinstall/state/records.hpp"

#include "base/quote.hpp"

namespace torvex::serverinstall::state {

const base::Error ErrRollback = base::Error::New("release rollback refused");

namespace {

template <class... Args>
base::Error Rollback(fmt::format_string<Args..., const std::string&> format, Args&&... args) {
  return base::Wrapf(ErrRollback, format, std::forward<Args>(args)...);
}

}  // namespace

bool State::CanAdopt() const {
  return installed_release.empty() && installed_at.empty() && highest_sequence == 0 &&
         security_epoch == 0 && !system && history.empty();
}

base::Error State::CheckFreshness(std::uint64_t sequence, std::uint64_t epoch,
                                  std::string_view release_id) const {
  if (sequence == 0 || epoch == 0) {
    return Rollback("{}: release carries no sequence/security_epoch");
  }
  if (epoch < security_epoch) {
    return Rollback("{2}: security epoch {0} is older than the installed {1}", epoch,
                    security_epoch);
  }
  if (sequence < highest_sequence) {
    return Rollback("{2}: sequence {0} is older than the installed {1}", sequence,
                    highest_sequence);
  }
  if (sequence > highest_sequence) return {};
  if (installed_release.empty() || release_id == installed_release) return {};
  return Rollback("{3}: releases {0} and {1} both claim sequence {2}",
                  base::quote(installed_release), base::quote(release_id), sequence);
}

bool Transaction::Valid() const { return !entry.release_id.empty() && !entry.backup_dir.empty(); }

}  // namespace torvex::serverinstall::state
