// torvex-rotate: the operator's rotation of one repository into a fresh
// generation, run inside the storage write gate as a writer.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/svnrotate/config.hpp"

namespace torvex::servertool {

// The longest -age-days whose span still fits the age's nanoseconds.
inline constexpr std::int64_t kMaxRotateAgeDays = 106751;

// The rotation settings the options of torvex-rotate and torvex-admin's
// repo rotate map to; `age_days` at most kMaxRotateAgeDays.
svnrotate::Config rotationSettings(std::string repo_path, std::string archive_dir,
                                   std::int64_t size_bytes, std::int64_t age_days, bool break_locks,
                                   std::int64_t dump_depth);

// What the options ask for.
struct rotationRequest {
  svnrotate::Config settings;
  bool dry_run = false;
  bool force = false;
  std::string gate_root;  // the activation root; unused by a dry run
};

// The decision: the fence and recovery (not in a dry run), then a forced
// rotation or the triggers. Progress and decisions go to `out`.
base::Error runRotation(const rotationRequest& request, std::ostream& out);

// The whole command: `args` are the arguments after the program name.
// 0 done, 1 failure, 2 usage error.
int RunRotate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace torvex::servertool
