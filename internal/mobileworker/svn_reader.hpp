// Reads of a repository through the Subversion tools: svnlook on the
// repository directory for the head, sizes and contents, svn on its file://
// URL for kinds, listings and logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mobileworker/svn_replies.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace torvex::mobileworker {

struct CatResult {
  std::int64_t Bytes = 0;
  std::string Sha256;  // lower-case hex
};

struct StatResult {
  std::string Kind;  // "file" or "directory"; empty when not found
  bool Found = false;
};

// What the uploads read.
class AppendReader {
 public:
  virtual ~AppendReader() = default;
  // Streams the file at `rev` into `destination`, hashing and counting it.
  [[nodiscard]] virtual base::Result<CatResult> Cat(const base::Context& ctx,
                                                    const std::string& repo_path,
                                                    const std::string& path, std::int64_t rev,
                                                    const base::ByteSink& destination) const = 0;
  [[nodiscard]] virtual base::Result<std::int64_t> FileSize(const base::Context& ctx,
                                                            const std::string& repo_path,
                                                            const std::string& path,
                                                            std::int64_t rev) const = 0;
  // Not found (and no error) whenever the command fails.
  [[nodiscard]] virtual base::Result<StatResult> Stat(const base::Context& ctx,
                                                      const std::string& repo_path,
                                                      const std::string& path,
                                                      std::int64_t rev) const = 0;
  [[nodiscard]] virtual base::Result<std::int64_t> Youngest(const base::Context& ctx,
                                                            const std::string& repo_path) const = 0;
};

// What the browse operations read.
class Reader : public AppendReader {
 public:
  // Every node below the root at `rev`.
  [[nodiscard]] virtual base::Result<std::vector<mobile::v1::ManifestEntry>> List(
      const base::Context& ctx, const std::string& repo_path, std::int64_t rev) const = 0;
  // The entries directly inside `dir` at `rev`.
  [[nodiscard]] virtual base::Result<std::vector<mobile::v1::ManifestEntry>> ListImmediate(
      const base::Context& ctx, const std::string& repo_path, std::int64_t rev,
      std::string_view dir) const = 0;
};

// Offered by readers that can read log messages.
class revisionLogger {
 public:
  virtual ~revisionLogger() = default;
  // Entries from `from` to `to`, ascending; empty without running anything
  // when from < 1 or to < from.
  [[nodiscard]] virtual base::Result<std::vector<svnLogEntry>> Log(const base::Context& ctx,
                                                                   const std::string& repo_path,
                                                                   std::int64_t from,
                                                                   std::int64_t to) const = 0;
};

// Offered by readers that can search the log for a request's commit.
class RequestFinder {
 public:
  virtual ~RequestFinder() = default;
  // The revision after `after` whose "torvex:request-id" is `request_id`,
  // or 0.
  [[nodiscard]] virtual base::Result<std::int64_t> FindRequestRevision(
      const base::Context& ctx, const std::string& repo_path, std::string_view request_id,
      std::int64_t after) const = 0;
};

// Offered by readers that can list a whole directory tree in one run.
class TreeLister {
 public:
  virtual ~TreeLister() = default;
  // Every node at or below the directory `dir` at `rev`, by its path from
  // the repository root (no trailing "/"): "file" or "directory".
  [[nodiscard]] virtual base::Result<std::map<std::string, std::string>> ListTree(
      const base::Context& ctx, const std::string& repo_path, const std::string& dir,
      std::int64_t rev) const = 0;
};

// The revisions one log run searches.
inline constexpr std::int64_t kLogSearchWindow = 256;

class SVNReader : public Reader, public revisionLogger, public RequestFinder, public TreeLister {
 public:
  SVNReader() = default;
  SVNReader(std::string svn_path, std::string svnlook_path)
      : SvnPath(std::move(svn_path)), SvnlookPath(std::move(svnlook_path)) {}

  std::string SvnPath;      // empty: "svn" on the search path
  std::string SvnlookPath;  // empty: "svnlook" on the search path

  [[nodiscard]] base::Result<CatResult> Cat(const base::Context& ctx, const std::string& repo_path,
                                            const std::string& path, std::int64_t rev,
                                            const base::ByteSink& destination) const override;
  [[nodiscard]] base::Result<std::int64_t> FileSize(const base::Context& ctx,
                                                    const std::string& repo_path,
                                                    const std::string& path,
                                                    std::int64_t rev) const override;
  [[nodiscard]] base::Result<StatResult> Stat(const base::Context& ctx,
                                              const std::string& repo_path, const std::string& path,
                                              std::int64_t rev) const override;
  [[nodiscard]] base::Result<std::int64_t> Youngest(const base::Context& ctx,
                                                    const std::string& repo_path) const override;
  [[nodiscard]] base::Result<std::vector<mobile::v1::ManifestEntry>> List(
      const base::Context& ctx, const std::string& repo_path, std::int64_t rev) const override;
  [[nodiscard]] base::Result<std::vector<mobile::v1::ManifestEntry>> ListImmediate(
      const base::Context& ctx, const std::string& repo_path, std::int64_t rev,
      std::string_view dir) const override;
  [[nodiscard]] base::Result<std::vector<svnLogEntry>> Log(const base::Context& ctx,
                                                           const std::string& repo_path,
                                                           std::int64_t from,
                                                           std::int64_t to) const override;
  [[nodiscard]] base::Result<std::int64_t> FindRequestRevision(const base::Context& ctx,
                                                               const std::string& repo_path,
                                                               std::string_view request_id,
                                                               std::int64_t after) const override;
  [[nodiscard]] base::Result<std::map<std::string, std::string>> ListTree(
      const base::Context& ctx, const std::string& repo_path, const std::string& dir,
      std::int64_t rev) const override;

  [[nodiscard]] std::string svn() const { return SvnPath.empty() ? "svn" : SvnPath; }
  [[nodiscard]] std::string svnlook() const {
    return SvnlookPath.empty() ? "svnlook" : SvnlookPath;
  }
};

// The URL of `rel` (a "/"-separated path, empty segments dropped) in the
// repository at `repo_path`, each segment escaped.
std::string fileURLAt(std::string_view repo_path, std::string_view rel);

// A URL with a peg revision: svn then reads the node that was at `rev`
// (even if later deleted or replaced) and takes every "@" before the last
// one as part of the name.
std::string pegged(std::string_view url, std::int64_t rev);

// A URL or working-copy path with an empty peg ("@"): the path as it is
// now, "@" in it read as part of the name.
std::string pegged(std::string_view target);

// `text` without "/" at either end.
std::string_view trimSlashes(std::string_view text);

}  // namespace torvex::mobileworker
