// torvex-client-entry: the forced command of every desktop key. sshd starts
// it with the operation id and the client id of the key's activation; the
// command the client asked for decides whether it records the key's
// possession proof only, passes a control ticket to the worker, a
// reservation query to the serving-state program, or claims a session lease
// and hands the channel to a session supervisor.
//
// The entry writes nothing to standard output: the channel belongs to the
// child serving the request. Diagnostics are single lines on standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kOwnershipCorrectorPath =
    "/usr/local/libexec/torvex/torvex-service-wc-corrector";
inline constexpr std::string_view kServingStatePath =
    "/usr/local/libexec/torvex/torvex-serving-state";
inline constexpr std::string_view kClientEntryProofProfile = "torvex-client-entry/proof";

// The entry's standard streams as descriptors: its children share them.
struct entryStreams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// A session supervisor: runs the session of a claimed lease on the
// channel; (exit status, error).
using SessionSupervisor = std::function<std::pair<int, base::Error>(
    const std::string& client_id, const activation::Manager& manager,
    activation::SessionLease& lease, int in, int out, const serverconfig::Config& config,
    int err)>;

// The children of the entry, replaceable by tests. Each runs its program by
// its fixed path, waits without a time limit and fails with the cause of a
// failed start or "exit status N".
//
// The ownership corrector: no arguments, the entry's environment, input
// from /dev/null, output discarded, errors to `err`.
extern std::function<base::Error(int err)> runOwnershipCorrectorProcess;
// torvex-worker repository-control <client id> on the channel, with only
// TMPDIR (the results root) and PATH (svnadmin's directory).
extern std::function<base::Error(const serverconfig::Config& config, const std::string& client_id,
                                 const entryStreams& streams)>
    runRepositoryWorkerProcess;
// torvex-serving-state <client id> on the channel, the entry's environment.
extern std::function<base::Error(const std::string& client_id, const entryStreams& streams)>
    runReservationWorkerProcess;
// The mail passes after a good control request; absent in this build.
extern std::function<base::Error(int err, const serverconfig::Config& smtp_config)>
    runMailAfterControl;

// `args` are those after the program name: the operation id and the client
// id. `env` gives SSH_ORIGINAL_COMMAND.
int runClientEntry(std::string_view config_path, const std::vector<std::string>& args,
                   const entryStreams& streams, const EnvLookup& env,
                   const SessionSupervisor& svn_supervisor,
                   const SessionSupervisor& vadir_supervisor);

// The program: argv[1] chooses a session child role, anything else is the
// entry with the fixed configuration path and the two session supervisors
// (client_session.hpp). The entry ignores SIGPIPE, so that a client gone
// mid-session ends the relay with a failed write and the lease is closed.
int RunClientEntryProgram(const std::vector<std::string>& argv, const entryStreams& streams,
                          const EnvLookup& env);

// One command of the entry's vocabulary.
enum class entryCommand { kSubversion, kProof, kControl, kVadir, kReservation };

// The labelled paths of the proof profile for a non-session command: the
// base list, then the control or the reservation list. Pure but for the
// capacity settings that storageWriteReadPaths reads.
std::vector<obsandbox::Path> clientEntryProfilePaths(entryCommand command,
                                                     const serverconfig::Config& config);

// The read-only paths the serving-state program needs to judge storage
// writes: the capacity settings beside the configuration and the capacity
// observation when it is a regular file; none when the settings do not load.
std::vector<obsandbox::Path> storageWriteReadPaths(std::string_view config_path);

// When the realm of the client's activation was first activated.
using clientRealmActivation = std::function<std::tuple<base::Time, bool, base::Error>(
    std::string_view operation_id, std::string_view client_id)>;

// "demo realm has expired" once demo realms are on and the realm's first
// activation lies a realm TTL or more before `now`; the reader's error when
// it fails; a realm never activated is not expired.
base::Error demoClientExpired(const serverconfig::DemoPolicy& policy,
                              const clientRealmActivation& activations,
                              std::string_view operation_id, std::string_view client_id,
                              base::Time now);

}  // namespace torvex::servertool
