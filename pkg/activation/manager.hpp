// The activation manager: the server's authority on which client
// installations may log in over SSH. It stages a client's key, records the
// proof that the client holds it, publishes the client into the service
// repository, revokes it, and stops a realm's live sessions before access
// shrinks. Every change of who may log in renders the access files again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/activation/config.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/activation/session_lease.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/onboarding/records.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::activation {

// "this server allows one activation per realm"
extern const base::Error ErrRealmAlreadyActivated;
// "activation key is already held by another client"
extern const base::Error ErrKeyHeldByAnotherClient;

// What a program wrote to standard output and standard error together, and
// how it failed: a failed start or a non-zero exit.
struct CommandOutput {
  std::string output;
  base::Error error;
};

// Runs a program directly (no shell) with an argument vector.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutput Output(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) = 0;
};

// The default runner: the process environment inherited, both streams
// into one buffer, the program (and its process group) killed when the
// context ends.
class ExecRunner : public CommandRunner {
 public:
  CommandOutput Output(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) override;
};

// The grant authority rebuild of the service publisher: recomputes every
// client view's repositories and the data authz file from the canonical
// records and commits what changed.
using GrantAuthorityRebuild =
    std::function<base::Error(const base::Context&, const repoworker::ServicePublisher&)>;

class Manager {
 public:
  [[nodiscard]] const activation::Config& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<CommandRunner>& runner() const { return runner_; }
  // True when the caller already holds <Root>/.service-wc.lock.
  [[nodiscard]] bool service_working_copy_held() const { return serviceWorkingCopyHeld_; }

  // Replaces the clock (tests).
  void SetClock(std::function<base::Time()> now) { clock_.now = std::move(now); }
  // Binds the data authority rebuild that publication and revocation ask for.
  void SetGrantAuthorityRebuild(GrantAuthorityRebuild rebuild) { rebuild_ = std::move(rebuild); }

  // Realm queries. The earliest activated_at per realm, whatever the state.
  [[nodiscard]] base::Result<std::map<std::string, base::Time>> RealmActivations() const;
  // One entry of RealmActivations: (time, found, error).
  [[nodiscard]] std::tuple<base::Time, bool, base::Error> RealmActivatedAt(
      std::string_view realm_id) const;
  // Client ids of the realm's staged or active records, in client id order.
  [[nodiscard]] base::Result<std::vector<std::string>> ActiveClientsInRealm(
      std::string_view realm_id) const;

  // Staging and possession proofs.
  [[nodiscard]] base::Error Stage(const onboarding::ActivationGrant& grant) const;
  [[nodiscard]] base::Error RecordProof(std::string_view operation_id,
                                        std::string_view client_id) const;
  [[nodiscard]] base::Error HasProof(const onboarding::ActivationGrant& grant) const;
  // ErrKeyHeldByAnotherClient when a staged or active record of a client
  // other than `client_id` holds the key of `public_key`, the rule Stage
  // applies; lets a caller refuse such a key before it records it.
  [[nodiscard]] base::Error CheckKeyAvailable(std::string_view client_id,
                                              std::string_view public_key) const;

  // Publication of a proved staged activation; the service revision.
  [[nodiscard]] base::Result<std::int64_t> Publish(const base::Context& ctx,
                                                   const onboarding::ActivationGrant& grant) const;

  // Withdraws one client's activation; the revocation's service revision.
  [[nodiscard]] base::Result<std::int64_t> Revoke(const base::Context& ctx,
                                                  std::string_view client_id,
                                                  std::string_view reason) const;

  // Revokes every staged or active installation of the realm, each with
  // `reason`; a run interrupted after its marking pass is finished by the
  // same reason. The realm id is matched in its canonical form. The revoked
  // client ids in client id order.
  [[nodiscard]] base::Result<std::vector<std::string>> RevokeRealm(const base::Context& ctx,
                                                                   std::string_view realm_id,
                                                                   std::string_view reason) const;

  // The valid fence of a realm under removal: (fence, found, error).
  [[nodiscard]] std::tuple<RealmRemovalFence, bool, base::Error> RealmRemovalFenceForRealm(
      std::string_view realm_id) const;

  // Freezes the realm's client list under a removal operation; an identical
  // existing fence is accepted.
  [[nodiscard]] base::Error FenceRealmRemoval(std::string_view realm_id,
                                              std::string_view operation_id,
                                              const std::vector<std::string>& client_ids) const;
  // Revokes every client the fence froze; the clients revoked by this call.
  [[nodiscard]] base::Result<std::vector<std::string>> RevokeRealmRemoval(
      const base::Context& ctx, std::string_view realm_id, std::string_view operation_id,
      const std::vector<std::string>& client_ids, std::string_view reason) const;

  // Signals the realm's sessions, waits (at most 15 s) until their leases
  // are gone and runs `publish` once while no new session can start.
  [[nodiscard]] base::Error WithRealmSessionsStopped(
      const base::Context& ctx, std::string_view realm_id,
      const std::function<base::Error()>& publish) const;

  // Session side. A claim records the possession proof and makes the lease
  // under the activation lock; refused while an installation stop exists.
  [[nodiscard]] base::Result<SessionLease> ClaimSession(std::string_view operation_id,
                                                        std::string_view client_id) const;
  // Whether the activation may still run a session; reads without a lock.
  [[nodiscard]] bool SessionAllowed(std::string_view operation_id,
                                    std::string_view client_id) const;
  // RealmActivatedAt of the realm of the client's activation record.
  [[nodiscard]] std::tuple<base::Time, bool, base::Error> ClientRealmActivatedAt(
      std::string_view operation_id, std::string_view client_id) const;
  // Maintenance passes: the number handled and the first error.
  [[nodiscard]] std::pair<int, base::Error> CleanupExpired() const;
  [[nodiscard]] std::pair<int, base::Error> CleanupOrphanedSessionLeases() const;

  // Writes the configured server display name into the view of every active
  // client whose view lacks it (a version 1 view is upgraded), raising its
  // generation, and commits them together; the number of views written.
  // Nothing is committed when none changed.
  [[nodiscard]] base::Result<int> ReconcileServerDisplayName(const base::Context& ctx) const;

  // The capacity cutover's barrier: every session of every realm is told to
  // end, without waiting; then, within 15 s, `publish` runs once no session
  // is left and none can start.
  [[nodiscard]] base::Error SignalAllSessions(const base::Context& ctx) const;
  [[nodiscard]] base::Error WithAllSessionsStopped(
      const base::Context& ctx, const std::function<base::Error()>& publish) const;

  // Renders the access files again, so that each realm's active desktop
  // clients may read its alert snapshot; waits for .activation.lock until
  // `ctx` ends.
  [[nodiscard]] base::Error RefreshAlertAccess(const base::Context& ctx) const;

  // --- Pieces the other operations on this store reuse. Methods whose name
  // ends in Locked need the caller to hold .activation.lock.

  [[nodiscard]] std::string recordPath(std::string_view operation_id) const;
  [[nodiscard]] std::string receiptPath(std::string_view operation_id) const;
  [[nodiscard]] std::string lockPath() const;
  // SessionRoot, or <Root>/sessions.
  [[nodiscard]] std::string sessionRoot() const;
  // .activation.lock held without a time limit while `function` runs.
  [[nodiscard]] base::Error withStoreLock(const std::function<base::Error()>& function) const;

  // Every record, sorted by client_id; one bad record fails the call.
  [[nodiscard]] base::Result<std::vector<Record>> recordsLocked() const;
  [[nodiscard]] base::Result<int> expireStagedLocked(base::Time now) const;
  [[nodiscard]] base::Result<Record> recordProofLocked(std::string_view operation_id,
                                                       std::string_view client_id) const;
  // Regenerates authorized_keys and the service authz file from the records.
  [[nodiscard]] base::Error renderAccessLocked() const;
  // The rendering from a given set of records (sorted by client_id).
  [[nodiscard]] base::Error renderAccessFrom(const std::vector<Record>& records) const;
  [[nodiscard]] base::Error rebuildDataAuthority(const base::Context& ctx) const;

  // The service working copy guard shared by publication and revocation.
  [[nodiscard]] base::Error withServiceWorkingCopy(
      const base::Context& ctx, const std::function<base::Error()>& function) const;
  [[nodiscard]] base::Result<std::int64_t> publishServiceFiles(const base::Context& ctx,
                                                               base::Time proof_time,
                                                               const Record& record) const;
  [[nodiscard]] std::vector<std::string> serviceCommitTargets(
      const base::Context& ctx, const std::vector<std::string>& paths) const;
  void rollbackServicePaths(const std::vector<std::string>& paths) const;
  // svn add of the paths, rolled back on failure: "svn add service <label>: ...".
  [[nodiscard]] base::Error addServicePaths(const base::Context& ctx,
                                            const std::vector<std::string>& paths,
                                            std::string_view label) const;
  // svn commit of their targets, rolled back on failure.
  [[nodiscard]] base::Error commitServicePaths(const base::Context& ctx,
                                               const std::vector<std::string>& paths,
                                               const std::string& message,
                                               std::string_view label) const;
  [[nodiscard]] base::Result<repoworker::realmRecord> ensureRealm(
      const std::string& path, const repoworker::realmRecord& wanted) const;
  [[nodiscard]] base::Error writeStableBootstrapJSON(const std::string& path,
                                                     std::string_view schema,
                                                     std::string_view value_json) const;
  [[nodiscard]] std::vector<clientview::Repository> mobileRepositoryEntries(
      const Record& record) const;
  [[nodiscard]] base::Result<std::int64_t> publishRevocation(const base::Context& ctx,
                                                             const Record& record) const;

  // After a marking pass: tells the targets' sessions to end, then revokes
  // each in order ("revoke client <id>: ..." for the first failure).
  [[nodiscard]] base::Result<std::vector<std::string>> revokeMarked(
      const base::Context& ctx, const std::vector<std::string>& targets,
      const std::string& reason) const;

  [[nodiscard]] base::Result<RealmRemovalFence> loadRealmRemovalFence(
      std::string_view realm_id) const;

  // The barrier; an empty realm id means every realm.
  [[nodiscard]] base::Error withSessionsStopped(const base::Context& ctx,
                                                std::string_view realm_id,
                                                const std::function<base::Error()>& publish) const;

 private:
  friend base::Result<Manager> New(std::shared_ptr<CommandRunner> runner, const Config& config);
  friend base::Result<Manager> NewUnderServiceWorkingCopyLock(std::shared_ptr<CommandRunner> runner,
                                                              const Config& config);

  Manager(Config config, std::shared_ptr<CommandRunner> runner)
      : config_(std::move(config)), runner_(std::move(runner)) {}

  [[nodiscard]] base::Time now() const;
  // svn through the runner; the output sanitised for messages.
  [[nodiscard]] CommandOutput svn(const base::Context& ctx,
                                  const std::vector<std::string>& args) const;
  [[nodiscard]] CommandOutput lastChangedRevision(const base::Context& ctx,
                                                  const std::string& path) const;

  activation::Config config_;
  std::shared_ptr<CommandRunner> runner_;
  base::Clock clock_;
  GrantAuthorityRebuild rebuild_;
  bool serviceWorkingCopyHeld_ = false;
};

// The view at `view_path` (strict, at most 1 MiB) as version 2 with
// `display_name`, and whether that differs from what is stored.
base::Result<std::pair<bool, clientview::View>> loadViewForServerDisplayNameUpgrade(
    const std::string& view_path, std::string_view display_name);

// Checks the settings and builds a manager without touching any file; a
// missing runner means ExecRunner.
base::Result<Manager> New(std::shared_ptr<CommandRunner> runner, const Config& config);

// As New, for a process that already holds <Root>/.service-wc.lock: the
// manager never takes that lock itself (taking it again would wait on the
// process's own lock).
base::Result<Manager> NewUnderServiceWorkingCopyLock(std::shared_ptr<CommandRunner> runner,
                                                     const Config& config);

// The realm's activation records against a removal's client list; an
// empty reason is the fencing step, which accepts no client being revoked.
base::Error validateRealmRemovalRecords(const std::vector<Record>& records,
                                        std::string_view realm_id,
                                        const std::vector<std::string>& expected,
                                        std::string_view revoke_reason);

// The grant check of staging and publication; the canonical key
// ("ssh-ed25519 <base64> <comment>").
base::Result<std::string> validateGrant(const onboarding::ActivationGrant& grant);

// Whether a record stands for the grant (with its canonical key).
bool sameIdentity(const Record& record, const onboarding::ActivationGrant& grant,
                  std::string_view canonical_key);

// Trimmed; 1 to 200 bytes on one line.
base::Result<std::string> validateRevokeReason(std::string_view reason);

// The one positive decimal line of svn's output.
base::Result<std::int64_t> parseSVNRevisionOutput(std::string_view output);

// Command output fit for a message: trimmed, at most 512 bytes, no control
// characters but tab, line feed and carriage return.
std::string sanitizeOutput(std::string_view output);

// The fence identifiers checked; the client ids as a sorted copy.
base::Result<std::vector<std::string>> validateRealmRemovalFenceIDs(
    std::string_view realm_id, std::string_view operation_id,
    const std::vector<std::string>& client_ids);

}  // namespace torvex::activation
