// The runtime side of archive protection: the protection state directory
// hooks/.torvex-archive-protection inside a Subversion repository, with the
// current record policy.json and one audit file per protection step, and
// the write gate the repository's hooks consult.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/archive_policy.hpp"

namespace torvex::repoworker {

inline constexpr std::size_t kMaxArchiveProtectionBytes = 8192;
inline constexpr const char* kArchiveProtectionDirName = ".torvex-archive-protection";

// A repository's protection. Only Repository is read here; the rest is for
// a writer of the protection states.
struct ArchiveProtection {
  std::string Repository;  // absolute path of the Subversion repository
  std::string WorkerExecutable;
  std::string SVNLook;
  std::string SVNAdmin;
  std::function<base::Error(const base::Context&, const std::function<base::Error()>&)>
      WithSessionsStopped;
  std::function<base::Time()> Now;

  // The hooks directory and the state directory (which need not exist).
  [[nodiscard]] base::Result<std::pair<std::string, std::string>> paths() const;
};

// "%020d-%s.json" of the epoch and state.
std::string archiveAuditName(std::uint64_t epoch, std::string_view state);

// One audit file: bounded, strictly decoded, validated.
base::Result<ArchiveProtectionRecord> readArchiveAudit(const std::string& path);

// The current protection record checked against its audit file and the
// repository's db/uuid; nullopt when the state directory does not exist.
base::Result<std::optional<ArchiveProtectionRecord>> readArchiveProtection(
    const std::string& repository);

// None when the repository may be written: no state directory (nothing else
// is read then), or a protection record in state "released". Damaged state
// refuses with "cannot establish archive protection: ..."; every other
// state gives ErrArchiveReadOnly itself.
base::Error CheckArchiveWrite(const std::string& repository);

}  // namespace torvex::repoworker
