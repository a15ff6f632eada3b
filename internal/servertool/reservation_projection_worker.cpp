/*
 * Answers one request per run: the entry point settles the arguments, configuration and sandbox,
 * reads the request from `in` under a size limit, and picks a path by its schema. Batch and public
 * link requests go to their own parsers, v3 reservation requests to autolockPath, and the other
 * reservation requests to projectionPath. The paths share a `query` filled in before the request
 * is read. An answer is one line of JSON written to `out` once it is complete, while failures
 * leave a diagnostic on `err` and a sysexits status.
 */
#include "internal/servertool/reservation_projection_worker.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/autolock_projection.hpp"
#include "internal/servertool/public_links_state.hpp"
#include "internal/servertool/reservation_batch.hpp"
#include "internal/servertool/reservation_lock_index.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "internal/servertool/serving_state_access.hpp"
#include "internal/servertool/serving_state_storage.hpp"
#include "pkg/publicstate/request.hpp"
#include "pkg/reservation/v1/request.hpp"
#include "pkg/reservationprojection/store.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {
namespace {

// `proc` and `exec` are needed because a query starts svnadmin as a child process.
constexpr std::string_view kPromises = "stdio rpath wpath cpath fattr flock proc exec";
constexpr std::string_view kExecPromises =
    "stdio rpath wpath cpath fattr flock proc prot_exec unveil";

// Just enough of a request to choose its parser; the chosen path parses the full bytes again under
// its own rules.
struct schemaOnly {
  std::string schema;
  static auto json_members() { return std::tuple{base::json::Member("schema", &schemaOnly::schema)}; }
};

// A diagnostic that cannot be written is dropped, since the exit status still reports the failure.
void writeAll(int fd, std::string_view bytes) { (void)base::WriteAll(fd, bytes); }

int fail(int err, std::string_view label, const base::Error& error, int status) {
  writeAll(err, talk::DiagnosticLine(label, error));
  return status;
}

int failText(int err, std::string_view line, int status) {
  writeAll(err, std::string(line) + "\n");
  return status;
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// `out` and `err` are the caller's descriptors and are not closed here.
struct query {
  std::string config_path;
  std::string client_id;
  serverconfig::Config config;
  std::string projection_dir;
  int out = 1;
  int err = 2;
};

// The observation fence is taken before anything is read and confirmed after the result is built.
// State that changed in between therefore gives exit 75 and no output, rather than an answer mixed
// from two states.
int projectionPath(const query& q, const reservation::v1::Request& request) {
  base::Result<ObservationConfirm> confirm = stateObservationFence(q.config.Activation.Root);
  if (!confirm) return fail(q.err, "serving-state observation", confirm.error(), base::kExitSoftware);
  base::Result<authorizedView> authorized =
      authorizedStateView(q.config.Activation.ServiceWorkingCopy, q.client_id, request);
  if (!authorized) {
    return fail(q.err, "serving-state authorization", authorized.error(), base::kExitSoftware);
  }
  const clientview::View& view = authorized->view;
  reservation::v1::Result result;
  result.schema = request.schema;
  result.repo_id = request.repo_id;
  // Deleted repositories and the server selector answer with an empty list, not with an absent
  // one.
  result.reservations.emplace();
  const bool v2 = request.schema == "torvex.reservation/v2";
  // A v2 request without a repository asks about the server itself. In the other schema an empty
  // ID has already been refused by the authorization.
  if (!v2 || !request.repo_id.empty()) {
    if (authorized->deleted) {
      result.repository_state = "deleted";
    } else {
      reservationprojection::Store store{q.projection_dir};
      const std::string repository = base::JoinPath(q.config.Repositories.Root, request.repo_id);
      // This replaces the whole result, so what was set above is lost and the request's schema
      // must be restored afterwards. A failing svnadmin is no error here: the result comes back
      // stale or unknown and the exit status stays 0.
      result = refreshReservationProjectionWith(store, request.repo_id, [&] {
        return queryLockIndex(base::Background(), q.config.Repositories.SVNAdminBinary,
                              repository);
      });
      result.schema = request.schema;
      if (v2) result.repository_state = "active";
    }
  } else {
    result.server_id = q.config.ServerID;
    result.server_display_name = q.config.ServerDisplayName;
    attachStorageCapacity(request, result, NativeSample(), q.config, base::Clock::SystemNow());
  }
  // Set after the branches, because a refresh would have overwritten it.
  result.view_generation = view.generation;
  if (!view.generated_at.is_zero()) result.view_generated_at = view.generated_at;
  attachStorageWrite(q.config_path, request, result, q.config);
  // Must stay ahead of the write: bytes already sent could not be taken back.
  if (base::Error changed = (*confirm)()) {
    return fail(q.err, "serving-state observation", changed, base::kExitTempFail);
  }
  base::Result<std::string> encoded = base::json::EncodeCompact(result);
  if (!encoded) return fail(q.err, "serving-state result encode", encoded.error(), base::kExitSoftware);
  encoded->push_back('\n');
  if (base::Error werr = base::WriteAll(q.out, *encoded)) {
    return fail(q.err, "serving-state result write", werr, base::kExitSoftware);
  }
  return base::kExitOK;
}

// Takes an answer that is already encoded and ends it with the newline.
int writeAnswer(const query& q, std::string_view label, std::string answer) {
  answer.push_back('\n');
  if (base::Error werr = base::WriteAll(q.out, answer)) {
    return fail(q.err, label, werr, base::kExitSoftware);
  }
  return base::kExitOK;
}

// A request that does not parse gives 65, one that cannot be answered 70.
int batchPath(const query& q, std::string_view bytes) {
  base::Result<reservation::v1::BatchRequest> request = reservation::v1::ParseBatchRequest(bytes);
  if (!request) {
    return fail(q.err, "reservation batch request", request.error(), base::kExitDataErr);
  }
  base::Result<std::string> answer =
      reservationBatch(q.config_path, q.client_id, q.projection_dir, q.config, *request);
  if (!answer) return fail(q.err, "reservation batch", answer.error(), base::kExitSoftware);
  return writeAnswer(q, "reservation batch response", std::move(*answer));
}

int publicLinksPath(const query& q, std::string_view bytes) {
  base::Result<publicstate::Request> request = publicstate::ParseRequest(bytes);
  if (!request) {
    return fail(q.err, "public link state request", request.error(), base::kExitDataErr);
  }
  base::Result<std::string> answer = publicLinksState(q.client_id, *request, q.config);
  if (!answer) return fail(q.err, "public link state", answer.error(), base::kExitSoftware);
  return writeAnswer(q, "public link state response", std::move(*answer));
}

// Holds the service working copy lock while the projection is built, waiting if another process
// has it. The result is moved out of the callback, so encoding and writing happen after the lock
// is released and a slow reader does not hold it.
int autolockPath(const query& q, const reservation::v1::Request& request) {
  reservation::v1::Result result;
  base::Error failed = repoworker::WithFileLockContext(
      base::Background(), base::JoinPath(q.config.Activation.Root, ".service-wc.lock"),
      [&]() -> base::Error {
        base::Result<reservation::v1::Result> built = refreshAutolockProjection(
            base::Background(), q.client_id, q.projection_dir, q.config, request);
        if (!built) return built.error();
        result = std::move(*built);
        return {};
      });
  if (failed) return fail(q.err, "serving-state autolock", failed, base::kExitSoftware);
  attachStorageWrite(q.config_path, request, result, q.config);
  base::Result<std::string> encoded = base::json::EncodeCompact(result);
  if (!encoded) return fail(q.err, "serving-state result", encoded.error(), base::kExitSoftware);
  encoded->push_back('\n');
  if (base::Error werr = base::WriteAll(q.out, *encoded)) {
    return fail(q.err, "serving-state result", werr, base::kExitSoftware);
  }
  return base::kExitOK;
}

}  // namespace

int RunReservationProjectionWorker(const std::vector<std::string>& args_in, int in, int out,
                                   int err) {
  std::vector<std::string> args = args_in;
  std::string config_path(kServingStateConfigPath);
  // `-config` is an option only when a value follows. Alone it is taken as the client ID, and the
  // default configuration path stays.
  if (args.size() > 1 && args[0] == "-config") {
    if (!absolute(args[1])) {
      return fail(err, "serving-state arguments",
                  base::Error::New("-config path must be absolute"), base::kExitUsage);
    }
    config_path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // Exactly one argument may be left once the option pair is gone.
  if (args.size() != 1 || base::IsBlank(args[0])) {
    return failText(err, "torvex-serving-state: client ID required", base::kExitUsage);
  }
  query q;
  q.config_path = config_path;
  q.client_id = args[0];
  q.out = out;
  q.err = err;
  // The first sandbox stage comes before the configuration is parsed; the full profile follows
  // once the artifact directory exists.
  if (base::Error e = obsandbox::Begin(kPromises)) {
    return fail(err, "serving-state bootstrap sandbox", e, base::kExitSoftware);
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path, serverconfig::SecretActivation);
  if (!config) return fail(err, "serving-state config", config.error(), base::kExitConfig);
  q.config = std::move(*config);
  // The svnadmin path is not checked here: queryLockIndex refuses a relative one, which makes the
  // answer stale or unknown instead of ending the run.
  if (!absolute(q.config.Repositories.Root) || !absolute(q.config.Repositories.ResultsRoot) ||
      !absolute(q.config.Activation.SVNBinary) ||
      !absolute(q.config.Activation.ServiceWorkingCopy)) {
    return failText(err, "serving-state: repository configuration is incomplete",
                    base::kExitConfig);
  }
  q.projection_dir = base::JoinPath(q.config.Repositories.ResultsRoot, "reservation-projection");
  if (base::Error e = durable::MkdirAll(q.projection_dir, 0700)) {
    return fail(err, "serving-state artifact directory", e, base::kExitConfig);
  }
  obsandbox::Profile profile{"torvex-serving-state", std::string(kPromises), {}};
  if (base::Error e = obsandbox::ApplyForExec(profile, kExecPromises)) {
    return fail(err, "serving-state sandbox", e, base::kExitSoftware);
  }
  // One byte beyond the limit is enough to tell a request of exactly 1048576 bytes, which is
  // accepted, from a longer one.
  base::Result<std::string> bytes = base::ReadAll(in, kServingStateRequestLimit + 1);
  if (!bytes) return fail(err, "serving-state request read", bytes.error(), base::kExitDataErr);
  if (bytes->size() > kServingStateRequestLimit) {
    return failText(err, "torvex-serving-state: request exceeds size limit", base::kExitDataErr);
  }
  schemaOnly head;
  // Bytes that do not decode must not select a path through a half-read schema. They fall through
  // to ParseRequest, which reports the error: `hello` ends with 65.
  if (base::json::Decode(*bytes, head, base::json::Mode::kLenient)) head.schema.clear();
  if (head.schema == "torvex.reservation-batch/v1" ||
      head.schema == "torvex.reservation-batch/v2") {
    return batchPath(q, *bytes);
  }
  if (head.schema == "torvex.public-links-state/v1") {
    return publicLinksPath(q, *bytes);
  }
  // Reservation requests have this smaller limit, counted before trimming: 4096 bytes with padding
  // pass, 4097 blanks do not.
  if (bytes->size() > kReservationRequestLimit) {
    return failText(err, "torvex-serving-state: request exceeds size limit", base::kExitDataErr);
  }
  base::Result<reservation::v1::Request> request =
      reservation::v1::ParseRequest(base::TrimSpace(*bytes));
  if (!request) return fail(err, "serving-state request parse", request.error(), base::kExitDataErr);
  if (request->schema == "torvex.reservation/v3") return autolockPath(q, *request);
  return projectionPath(q, *request);
}

}  // namespace torvex::servertool
