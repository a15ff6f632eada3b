// Publishing a completed upload as one Subversion commit with svnmucc
// against the repository's file URL. The commit carries the generation id
// as a revision property, so that an interrupted attempt is found again
// instead of committed twice; transactions a killed attempt left open are
// removed first.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/whaleworker/publisher.hpp"

namespace torvex::whaleworker {

inline constexpr std::string_view kGenerationProp = "torvex:vadir-generation";
inline constexpr std::string_view kSHA256Prop = "torvex:vadir-sha256";

// ".torvex-whales/" and the logical path.
std::string StoragePath(std::string_view logical_path);

// The standard output of a tool run, or its failure.
using CommandRunner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

class SVNPublisher final : public Publisher {
 public:
  std::string SVNMucc;
  std::string SVNLook;
  std::string SVNAdmin;
  CommandRunner Run;  // unset: the tools run as child processes

  base::Result<std::int64_t> PublishVadir(const base::Context& ctx, Record& record,
                                          const Journal& journal,
                                          const std::string& repository_path,
                                          const std::string& payload_path) override;
  base::Result<std::int64_t> FindPublished(const base::Context& ctx, const Record& record,
                                           const std::string& repository_path) override;

  // Parts of a publication, visible for tests.
  base::Result<std::int64_t> youngest(const base::Context& ctx, const std::string& repo) const;
  base::Result<std::int64_t> findGeneration(const base::Context& ctx, const std::string& repo,
                                            std::int64_t first,
                                            std::string_view generation_id) const;
  base::Error removeAbandonedGenerationTransactions(const base::Context& ctx,
                                                    const std::string& repo,
                                                    std::string_view generation_id) const;
  base::Result<std::set<std::string>> directories(const base::Context& ctx,
                                                  const std::string& repo) const;
  // The svnmucc arguments of the commit.
  static std::vector<std::string> commitArgs(const Record& record,
                                             const std::set<std::string>& dirs,
                                             const std::string& root_url,
                                             const std::string& payload_path);

 private:
  base::Result<std::string> run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) const;
};

// The root URL and a relative path joined with each segment escaped.
std::string appendURL(std::string_view root_url, std::string_view relative);

// A revision or size as the tools print it: decimal digits only.
bool ParseDecimal(std::string_view text, std::int64_t& out);

// Words of a tool's output split on white space.
std::vector<std::string> Words(std::string_view text);

// Runs a tool with `env`, its output captured whole; a failure becomes
// "<failure>: <standard error trimmed>".
base::Result<std::string> RunTool(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& env);

}  // namespace torvex::whaleworker
