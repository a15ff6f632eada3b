// The deploy mode: the server side of installing a desktop client. The
// client's tunnel session comes on standard input; the worker binds it to
// the client's onboarding operation, has the client's deploy helper make
// the installation key, stages the activation, has the helper prove that the
// key logs in, publishes the client and prints one result record. Each step
// is recorded before the next begins, so a broken run resumes.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/sshkey/private_key.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kWorkerResultSchema = "torvex.worker-result/v1";

struct WorkerIdentity {
  std::string PublicKey;
  std::string Fingerprint;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("public_key", &WorkerIdentity::PublicKey),
                      Member("fingerprint", &WorkerIdentity::Fingerprint)};
  }
  friend bool operator==(const WorkerIdentity&, const WorkerIdentity&) = default;
};

// What a completed deployment prints.
struct WorkerResult {
  std::string Schema;
  std::string Status;
  std::string OperationID;
  std::string ClientID;
  WorkerIdentity Identity;
  std::int64_t ServiceRevision = 0;
  static auto json_members() {
    using base::json::Member;
    using T = WorkerResult;
    return std::tuple{Member("schema", &T::Schema),
                      Member("status", &T::Status),
                      Member("operation_id", &T::OperationID),
                      Member("client_id", &T::ClientID),
                      Member("identity", &T::Identity),
                      Member("service_revision", &T::ServiceRevision)};
  }
  friend bool operator==(const WorkerResult&, const WorkerResult&) = default;
};

// Called with each step's name once the step is done; an error stops the
// run there as an interruption would (75).
using DeployCheckpoint = std::function<base::Error(std::string_view step)>;

// How long the tunnel session may take to arrive: the span the run gives
// its helper calls.
inline constexpr base::Duration kSessionReadTimeout = std::chrono::seconds(30);

// `args` must be exactly "deploy" (else the usage line and 64); the run goes
// inside the storage write gate. `in` is the standard input descriptor.
int runWorkerWithCheckpoint(std::string_view config_path, const std::vector<std::string>& args,
                            int in, std::ostream& out, std::ostream& err,
                            const DeployCheckpoint& checkpoint = {},
                            base::Duration session_timeout = kSessionReadTimeout);

// The run itself, inside the gate.
int runAdmittedWorkerWithCheckpoint(std::string_view config_path,
                                    const std::vector<std::string>& args, int in, std::ostream& out,
                                    std::ostream& err, const DeployCheckpoint& checkpoint = {},
                                    base::Duration session_timeout = kSessionReadTimeout);

// Whether the configured worker public key text is the public half of the
// signer: same key type and byte-equal wire encodings.
bool workerKeypairMatches(std::string_view public_key, const sshkey::PrivateKey* signer);

// The helper's identity: one commented "ssh-ed25519" key ("helper returned
// an invalid installation public key") whose OpenSSH SHA-256 fingerprint is
// exactly `fingerprint` ("helper returned a mismatched installation
// fingerprint"; also for a key without comment).
base::Error validatePublicIdentity(std::string_view public_key, std::string_view fingerprint);

}  // namespace torvex::servertool
