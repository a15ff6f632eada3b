// The read-only hold of the repositories: while server writes are held,
// every repository's conf/svnserve.conf grants at most read access. Each
// file's earlier and held bytes and its permission bits are journalled
// before it is changed, so that a crash at any point can be finished or
// undone, and so that a file an administrator changed meanwhile is told
// apart from one the hold changed: the former is never overwritten.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kRepositoryPolicySchema = "torvex.capacity-repository-policy/v1";
inline constexpr std::size_t kMaxRepositoryPolicyJournalBytes = 262144;
inline constexpr std::size_t kMaxRepositoryConfigBytes = 65536;

// One journal entry, <JournalRoot>/<repo_id>.json.
struct repositoryPolicyRecord {
  std::string schema;
  std::string repo_id;
  base::json::Bytes original;  // conf/svnserve.conf before the hold
  base::json::Bytes held;      // its read-only rewrite
  std::uint32_t mode = 0;      // permission bits before the hold

  static auto json_members() {
    using base::json::Member;
    using R = repositoryPolicyRecord;
    return std::tuple{Member("schema", &R::schema), Member("repo_id", &R::repo_id),
                      Member("original", &R::original), Member("held", &R::held),
                      Member("mode", &R::mode)};
  }
  friend bool operator==(const repositoryPolicyRecord&, const repositoryPolicyRecord&) = default;
};

struct RepositoryPolicy {
  std::string Root;         // absolute: the repositories root
  std::string JournalRoot;  // absolute: <activation root>/capacity-repositories

  // Switches every repository whose access file grants write to read,
  // journal first. Stops at the first repository it cannot handle.
  base::Error Hold() const;
  // Puts every journalled access file back and removes its entry.
  base::Error Restore() const;

  // <Root>/<repo_id>/conf/svnserve.conf, every directory on the way a real one.
  [[nodiscard]] base::Result<std::string> configPath(std::string_view repo_id) const;
  // The valid journal entry of the repository; a missing one gives the
  // system's error (wrapping base::ErrNotExist).
  [[nodiscard]] base::Result<repositoryPolicyRecord> record(std::string_view repo_id) const;
};

struct readOnlyRewrite {
  std::string content;
  bool changed = false;
};

// The content with the [general] auth-access = write line replaced by
// "auth-access = read" (the line's own ending kept); every other byte stays.
base::Result<readOnlyRewrite> readOnlyRepositoryConfig(std::string_view content);

// The checks `record` makes on an entry's bytes, for the repository
// `repo_id`.
base::Result<repositoryPolicyRecord> decodeRepositoryPolicyRecord(std::string_view bytes,
                                                                  std::string_view repo_id);

struct policyFile {
  std::string bytes;
  mode_t mode = 0;  // permission bits
};

// A regular file (not followed if a link) of at most `limit` bytes.
base::Result<policyFile> readPolicyFile(const std::string& path, std::size_t limit);
// Replaces `path` with `bytes` and the permission bits `mode`, keeping the
// owner of the file replaced when run as root.
base::Error writePolicyFile(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace torvex::storagewatch
