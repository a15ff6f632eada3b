// What a first installation has made on the host so far, so that a run
// that fails before its system record is kept takes it off again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/serverinstall/platform/backend.hpp"

namespace torvex::serverinstall::updater {

// A host path of the first installation as it was before the run.
struct HostPathBefore {
  platform::HostPath at;
  bool existed = false;
  // Permission bits and owner, when it existed.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct FirstInstallMade {
  // Accounts, groups and their home, in the order they were made.
  platform::CreatedUsers users;
  // The host paths and the directories missing on the way to what the run
  // makes, as they were before it.
  std::vector<HostPathBefore> paths;
  // The copy of sshd_config taken before the include rule was added.
  std::string sshd_backup;
};

}  // namespace torvex::serverinstall::updater
