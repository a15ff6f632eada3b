// Committing changed files of the service working copy.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

class PublishRunner {
 public:
  virtual ~PublishRunner() = default;
  // Schedules `paths` for addition and commits exactly them (with any
  // directories added on the way) in one commit with `message`.
  virtual base::Error Publish(const base::Context& ctx, const std::vector<std::string>& paths,
                              const std::string& message) const = 0;
};

// Runs `svn` in the service working copy; keeps nothing between calls. The
// caller holds the service working copy lock.
class SVNPublishRunner : public PublishRunner {
 public:
  SVNPublishRunner() = default;
  SVNPublishRunner(std::string svn, std::string working_copy)
      : SVN(std::move(svn)), WorkingCopy(std::move(working_copy)) {}

  std::string SVN;          // absolute path of the svn client
  std::string WorkingCopy;  // absolute path of the service working copy

  // Paths outside the working copy are passed over; with none left nothing
  // runs. When the addition or the commit fails, the listed files are put
  // back to their committed state (new ones removed) before the failure is
  // returned: "svn add authority: ...", "svn commit authority: ...".
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& paths,
                      const std::string& message) const override;

  // The commit's targets: the directories of `commit_list` that are
  // scheduled for addition, outermost first, then the files, each once.
  [[nodiscard]] std::vector<std::string> commitTargets(
      const base::Context& ctx, const std::string& root,
      const std::vector<std::string>& commit_list) const;

  // Reverts the paths from last to first and removes those left unversioned.
  void rollback(const std::vector<std::string>& paths) const;
};

}  // namespace torvex::repoworker
