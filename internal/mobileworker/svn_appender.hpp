// Uploads written into a repository as ordinary Subversion commits through
// an empty, sparse working copy that brings in only what a commit touches;
// every commit carries the request id as the revision property
// "torvex:request-id", which is how an interrupted upload is settled later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mobileworker/svn_reader.hpp"

namespace torvex::mobileworker {

// One file of a tree upload.
struct TreeFile {
  std::int64_t BaseRevision = 0;  // the revision the file was checked against
  std::string RelPath;            // below the tree's parent, "/"-separated
  std::string SpoolPath;          // the extracted file on disk
  bool Replace = false;           // exists in the repository and its content changes
  std::string Sha;                // lower-case hex SHA-256 of the extracted file
};

class Committer {
 public:
  virtual ~Committer() = default;
  // The revision of the commit that adds `file_name` below `parent_path`.
  [[nodiscard]] virtual base::Result<std::int64_t> AppendFile(
      const base::Context& ctx, const std::string& repo_dir, const std::string& parent_path,
      const std::string& file_name, const std::string& spool_path, const std::string& request_id,
      bool automatic) const = 0;
  // The revision of the one commit holding every file; the head when there
  // is none.
  [[nodiscard]] virtual base::Result<std::int64_t> CommitTree(
      const base::Context& ctx, const std::string& repo_dir, const std::string& parent_path,
      const std::vector<TreeFile>& files, const std::string& request_id, bool automatic) const = 0;
};

// The marker of a committer whose every commit carries "torvex:request-id",
// so that the log proves whether a commit happened.
class RecoveryFenced {
 public:
  virtual ~RecoveryFenced() = default;
  virtual void recoveryFence() const = 0;
};

bool hasRecoveryFence(const Committer& committer);

// Every byte a commit may add, and every byte it may replace.
inline constexpr std::int64_t kMaxCommitBytes = 2147483648;
inline constexpr std::size_t kMaxTreeFiles = 5000;

// The commit message; automatic uploads are marked for the desktop clients.
std::string commitLog(std::string_view message, bool automatic);

class SVNAppender : public Committer, public RecoveryFenced {
 public:
  SVNAppender() = default;
  SVNAppender(std::string svn_path, std::string svnlook_path)
      : SvnPath(std::move(svn_path)), SvnlookPath(std::move(svnlook_path)) {}

  std::string SvnPath;      // empty: "svn" on the search path
  std::string SvnlookPath;  // empty: "svnlook" on the search path

  [[nodiscard]] base::Result<std::int64_t> AppendFile(
      const base::Context& ctx, const std::string& repo_dir, const std::string& parent_path,
      const std::string& file_name, const std::string& spool_path, const std::string& request_id,
      bool automatic) const override;
  [[nodiscard]] base::Result<std::int64_t> CommitTree(const base::Context& ctx,
                                                      const std::string& repo_dir,
                                                      const std::string& parent_path,
                                                      const std::vector<TreeFile>& files,
                                                      const std::string& request_id,
                                                      bool automatic) const override;
  void recoveryFence() const override {}

 private:
  [[nodiscard]] SVNReader reader() const { return SVNReader(SvnPath, SvnlookPath); }
};

// The budget of a tree commit: 1 to 5000 files of one base revision, new
// bytes and replaced bytes each at most 2 GiB. Returns the base revision.
base::Result<std::int64_t> checkTreeBudget(const base::Context& ctx, const AppendReader& reader,
                                           const std::string& repo_dir,
                                           const std::string& parent_path,
                                           const std::vector<TreeFile>& files);

// Copies exactly the spool file's bytes into `destination` inside a working
// copy, never through a symbolic link.
base::Error copyFile(const std::string& source, const std::string& destination);

}  // namespace torvex::mobileworker
