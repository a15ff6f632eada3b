// Loading a client's Subversion dump into one of its repositories: the
// repository carries the dump as the only file of r1; the service checks
// and spools it, may filter and bound it, and installs the history it
// holds as the repository's next generation, the carrier archived frozen.
//
// A generation installed by a load carries the load receipt in its conf
// directory, which answers a repeat of the same operation and refuses
// every other load of that repository.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/svnrotate/journal.hpp"
#include "pkg/repoworker/dump_loader.hpp"

namespace torvex::repoworker {

inline constexpr const char* kLoadReceiptSchema = "torvex.load-receipt.v1";
inline constexpr const char* kLoadReceiptName = "torvex-load-receipt.json";

// conf/torvex-load-receipt.json of a generation a load installed.
struct dumpLoadReceipt {
  std::string schema;
  std::string realm_id;
  std::string repo_id;
  std::string operation_id;
  bool apply_ignore_policy = false;
  std::optional<std::int64_t> keep_last_revisions;
  LoadedDump result;
  svnrotate::Meta meta;

  static auto json_members() {
    using base::json::Member;
    using R = dumpLoadReceipt;
    return std::tuple{Member("schema", &R::schema),
                      Member("realm_id", &R::realm_id),
                      Member("repo_id", &R::repo_id),
                      Member("operation_id", &R::operation_id),
                      Member("apply_ignore_policy", &R::apply_ignore_policy),
                      Member("keep_last_revisions", &R::keep_last_revisions),
                      Member("result", &R::result),
                      Member("meta", &R::meta)};
  }
};

class DumpLoadService final : public DumpLoader {
 public:
  std::string ServiceWC;         // absolute
  std::string RepositoriesRoot;  // absolute
  std::string ArchiveDir;        // absolute: <results root>/load-dump-archive
  std::string DataAuthzFile;     // absolute
  std::string SVNAdmin;          // absolute
  std::string SVNLook;           // absolute
  std::string SVNDumpFilter;     // absolute when the ignore policy is asked for
  std::string SpoolRoot;         // absolute
  std::int64_t MaxDumpBytes = 0;  // 0: no limit
  // Free bytes of the file system holding a root; absent: statfs.
  std::function<base::Result<std::int64_t>(const base::Context&, const std::string&)> available;

  base::Result<LoadedDump> Load(const base::Context& ctx, const std::string& realm_id,
                                const std::string& repo_id, const std::string& operation_id,
                                bool apply_ignore_policy,
                                std::optional<std::int64_t> keep_last_revisions) const override;

  // The steps of Load, each checked on its own.
  [[nodiscard]] base::Error validate() const;
  [[nodiscard]] base::Error checkOwnership(const std::string& repo_id,
                                           const std::string& realm_id) const;
  [[nodiscard]] base::Result<std::string> repoPath(const std::string& repo_id) const;
  [[nodiscard]] base::Result<std::optional<LoadedDump>> replayLoad(
      const base::Context& ctx, const std::string& repo, const std::string& realm_id,
      const std::string& repo_id, const std::string& operation_id, bool apply_ignore_policy,
      std::optional<std::int64_t> keep_last_revisions) const;
  [[nodiscard]] base::Result<std::string> carrierName(const base::Context& ctx,
                                                      const std::string& repo) const;
  [[nodiscard]] base::Result<std::int64_t> carrierSize(const base::Context& ctx,
                                                       const std::string& repo,
                                                       const std::string& name) const;
  // A fresh "load-<digits>" directory below SpoolRoot, after removing the
  // ones a killed load left.
  [[nodiscard]] base::Result<std::string> operationSpool(const std::string& operation_id) const;
  [[nodiscard]] base::Error checkCapacity(const base::Context& ctx, std::int64_t carrier_size,
                                          bool filter, bool bound) const;
  [[nodiscard]] base::Result<std::int64_t> freeBytes(const base::Context& ctx,
                                                     const std::string& root) const;
  [[nodiscard]] base::Error filterIgnored(const base::Context& ctx, const std::string& src,
                                          const std::string& dst) const;
  struct boundedDump {
    std::string path;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  [[nodiscard]] base::Result<boundedDump> boundToLastRevisions(const base::Context& ctx,
                                                               const std::string& dump,
                                                               std::int64_t n,
                                                               const std::string& spool) const;
  [[nodiscard]] base::Error writeDumpStream(const base::Context& ctx, const std::string& dst,
                                            const std::optional<std::string>& src,
                                            const std::string& tool,
                                            const std::vector<std::string>& args) const;
};

// The svndumpfilter patterns of the built-in ignore policy. Each "**/<name>"
// becomes "<name>", "<name>/*", "*/<name>" and "*/<name>/*": the filter
// matches a glob against the whole path, so these four drop the name at
// any depth together with everything below a matched directory.
base::Result<std::vector<std::string>> ignorePatternArgs();

// <repo>/conf/svnserve.conf of a new generation, naming the data authz file.
base::Error writeDataAuthzConf(const std::string& repo, const std::string& data_authz_file);

}  // namespace torvex::repoworker
