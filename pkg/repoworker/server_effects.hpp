// The repository backend of the worker and the side effects it keeps on a
// real server. Creation and deletion join these types with their own
// operations; for now they carry the upload projection refresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/publisher_authority.hpp"

namespace torvex::repoworker {

// The side effects a backend hands its operations to.
class Effects {
 public:
  virtual ~Effects() = default;
};

// Effects that can bring the upload projection in line.
class UploadProjectionRefresher {
 public:
  virtual ~UploadProjectionRefresher() = default;
  virtual base::Error RefreshUploadProjection(const base::Context& ctx) const = 0;
};

class ServerEffects : public Effects, public UploadProjectionRefresher {
 public:
  std::string SVNAdmin;
  std::string SVNLook;
  std::string RepositoriesRoot;
  std::string LockGuardExecutable;
  std::string DataAuthzFile;
  std::string DeletionArchiveRoot;
  std::int64_t DeletionRetentionDays = 0;
  std::int64_t RealmQuotaBytes = 0;
  std::shared_ptr<const AuthorityPublisher> Authority;
  std::function<base::Time()> Now;

  // The authority's committed grant rebuild ("upload authority rebuild
  // unavailable" when it has none).
  base::Error RefreshUploadProjection(const base::Context& ctx) const override;
};

class DurableBackend {
 public:
  std::string Root;
  std::string URLPrefix;
  std::shared_ptr<const repoworker::Effects> Effects;

  // Under the backend's lock: the effects' refresh ("upload projection
  // publisher unavailable" when they have none).
  base::Error RefreshUploadProjection(const base::Context& ctx);

 private:
  std::mutex mu_;  // guards the backend's operations
};

}  // namespace torvex::repoworker
