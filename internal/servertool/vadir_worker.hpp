// The vadir-v1 mode: one large-file transfer request per process, inside the
// storage write gate, on descriptors 0 and 1.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/whaleworker/authority.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// Whether the canonical side lets a repository be written (none when it
// does); the service publisher's check.
using CanonicalWriteCheck =
    std::function<base::Error(const std::string& service_wc, std::string_view repo_id)>;

// What a client's view grants a large-file transfer: the first active entry
// of the repository; "rw" falls to "r" while the canonical record refuses
// writes.
struct clientviewVadirAuthority final : whaleworker::Authority {
  std::string ServiceWC;
  std::string RepositoriesRoot;
  CanonicalWriteCheck CheckCanonicalRepositoryWrite;  // unset: the publisher's

  base::Result<whaleworker::RepositoryAccess> ResolveVadir(const base::Context& ctx,
                                                           std::string_view client_id,
                                                           std::string_view repo_id) const override;
};

// Room on every file system of Roots: the smallest free count and the
// largest requirement.
struct vadirStorageCapacity final : repoworker::CapacityChecker {
  std::vector<std::string> Roots;

  base::Result<repoworker::SpaceCheck> Check(const base::Context& ctx,
                                             std::int64_t content_bytes) const override;
};

obsandbox::Profile vadirWorkerProfile(std::string_view config_path,
                                      const serverconfig::Config& config);

// Inside the gate: the paths, the vadir root, the sandbox, the wiring and
// the one request. Returns the exit status.
int runPreparedVadirWorker(std::string_view config_path, std::string_view client_id,
                           const serverconfig::Config& config, int in_fd, int out_fd,
                           std::ostream& err);

}  // namespace torvex::servertool
