// The repository-control mode: one control ticket of one authenticated
// client in, one control result out, inside the storage write gate and under
// `.worker.lock` and `.service-wc.lock` for the whole request.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "pkg/activation/manager.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/repoworker/mobile_pairing.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// `args` are those after the mode word: exactly the client id.
int runRepositoryWorker(std::string_view config_path, const std::vector<std::string>& args,
                        std::istream& in, std::ostream& out, std::ostream& err);

// The answer while writes are held for storage recovery: STORAGE_INSUFFICIENT
// for an acceptable ticket, nothing bound or stored.
int serveCapacityRefusal(std::string_view client_id, std::istream& in, std::ostream& out,
                         std::ostream& err, const serverconfig::Config& config);

// Wiring, locks, start-up repairs and the one dispatch; runs inside the gate
// once the archive fence has been found clear. `answered` is set once a
// result has been written to `out`.
int runPreparedRepositoryWorker(const std::vector<std::string>& args, std::istream& in,
                                std::ostream& out, std::ostream& err,
                                const serverconfig::Config& config, bool* answered = nullptr);

// MOBILE_PAIRING's minter: pairings made in the onboarding store.
struct mobilePairingMinter : repoworker::MobilePairingMinter {
  onboarding::Files files;
  explicit mobilePairingMinter(onboarding::Files f) : files(std::move(f)) {}
  [[nodiscard]] base::Result<std::pair<std::string, base::Time>> CreatePairing(
      std::string_view realm_id,
      const std::vector<repoworker::MobilePairingRepoGrant>& grants) const override;
};

// CLIENT_DEACTIVATE's detacher: the activation manager's revocation.
struct clientDetacher : repoworker::ClientDetacher {
  std::shared_ptr<const activation::Manager> manager;  // may be absent
  explicit clientDetacher(std::shared_ptr<const activation::Manager> m) : manager(std::move(m)) {}
  [[nodiscard]] base::Result<std::int64_t> DetachClient(const base::Context& ctx,
                                                        std::string_view client_id) const override;
};

}  // namespace torvex::servertool
