// The content source the authority runs: svnlook straight on the
// repository directories below the repositories root. No repository server
// or working copy is involved and nothing is written. It holds no state
// beyond its two paths and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/authority/source.hpp"

namespace torvex::publicshares::authority {

// How much of a tool's standard error a failure message keeps, and of a
// size query's output.
inline constexpr std::int64_t kStderrLimit = 4096;
inline constexpr std::size_t kFileSizeOutputLimit = 128;
// Size queries of one listing running at once.
inline constexpr std::size_t kSizeWorkers = 8;

// A capped capture that never fails a write: it keeps at most `Remaining`
// more bytes and drops the rest silently, so the tool never sees an error
// on its standard error.
struct limitedWriter {
  std::string Writer;
  std::int64_t Remaining = 0;

  base::Error Write(std::string_view bytes);
};

// The tool's environment: `inherited` without any "LC_ALL=" entry, then
// "LC_ALL=C.UTF-8" last.
std::vector<std::string> toolEnvironment(std::vector<std::string> inherited);

class SVNLookSource final : public ContentSource {
 public:
  std::string SVNLook;           // absolute path of svnlook
  std::string RepositoriesRoot;  // absolute; one directory per repository id

  base::Error Cat(const base::Context& ctx, const std::string& repo_id,
                  const std::string& repo_path, std::int64_t revision,
                  const base::ByteSink& sink) const override;
  base::Result<std::int64_t> Head(const base::Context& ctx,
                                  const std::string& repo_id) const override;
  base::Result<TreeListing> Tree(const base::Context& ctx, const std::string& repo_id,
                                 const std::string& source_root,
                                 std::int64_t revision) const override;
  base::Result<base::Time> RevisionDate(const base::Context& ctx, const std::string& repo_id,
                                        std::int64_t revision) const override;

  // The directory of a repository id: the canonical UUID text below the
  // root, checked before any tool runs.
  [[nodiscard]] base::Result<std::string> repositoryPath(const std::string& repo_id) const;

 private:
  struct ToolRun {
    base::Error failure;  // start, exit status or the context's end
    std::string stdout_data;
    std::string stderr_text;  // trimmed, at most 4096 bytes
  };
  // svnlook with `args`, bound to the context; standard output as given.
  ToolRun command(const base::Context& ctx, std::vector<std::string> args,
                  base::Output stdout_to) const;

  // Fills in every listed file's size, 8 queries at a time.
  base::Error populateSizes(const base::Context& ctx, const std::string& repo_dir,
                            std::int64_t revision, std::vector<TreeObject>& files) const;
  base::Result<std::int64_t> fileSize(const base::Context& ctx, const std::string& repo_dir,
                                      std::int64_t revision, const std::string& path) const;
};

}  // namespace torvex::publicshares::authority
