/*
 * Serves one large-file request of one client, in either direction, over a pair of descriptors.
 * RunVadirWorker checks the client ID, takes a bootstrap sandbox step, loads the config and enters
 * the capacity gate; runPreparedVadirWorker then creates the state directory, applies the final
 * profile, wires the put and get services and lets a Dispatcher serve. Both services ask a
 * clientviewVadirAuthority for the client's access and book space in one shared ledger, whose room
 * is judged by vadirStorageCapacity. Standard output belongs to the transfer, so every diagnostic
 * goes to err.
 */
#include "internal/servertool/vadir_worker.hpp"

#include <algorithm>
#include <memory>

#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/config_path.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "internal/whaleworker/dispatcher.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/get_service.hpp"
#include "internal/whaleworker/put_service.hpp"
#include "internal/whaleworker/reservations.hpp"
#include "internal/whaleworker/svn_publisher.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/archive_release_audit.hpp"
#include "pkg/repoworker/reservation.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// The promises of the final profile plus unveil, which is still needed to set up its paths.
// Anything missing here could not be regained later, as a pledge only narrows.
constexpr std::string_view kBootstrapPromises =
    "stdio rpath wpath cpath fattr flock proc exec prot_exec unveil";
// For the programs started by the worker. It leaves out exec, so they may fork but not start
// further programs.
constexpr std::string_view kChildPromises = "stdio rpath wpath cpath fattr flock proc prot_exec unveil";

}  // namespace

// Looks the repository up in the client's own view file on each call, so a changed view counts
// from the next call on. A view that does not load, one for another client, and a repository that
// is unlisted or not active all give the same ErrAccessDenied; the caller cannot tell them apart.
base::Result<whaleworker::RepositoryAccess> clientviewVadirAuthority::ResolveVadir(
    const base::Context&, std::string_view client_id, std::string_view repo_id) const {
  base::Result<clientview::View> view =
      clientview::Load(base::JoinPath(ServiceWC, "clients/" + std::string(client_id) + "/view.json"));
  // The ID inside the file must agree with the directory it was found in. A view copied to another
  // client's directory therefore grants nothing.
  if (!view || view->client_id != client_id) return base::Fail(whaleworker::ErrAccessDenied);
  for (const clientview::Repository& repo : view->repositories) {
    // Inactive entries are skipped rather than refused, so a later active entry of the same
    // repository can still match.
    if (repo.repo_id != repo_id || repo.state != "active") continue;
    std::string access = repo.access;
    // Only "rw" needs the canonical check; any other access value is passed on unchanged.
    if (access == "rw") {
      // The conditional yields a temporary CanonicalWriteCheck, and binding it to a const
      // reference keeps it alive to the end of this block.
      const CanonicalWriteCheck& check = CheckCanonicalRepositoryWrite
                                             ? CheckCanonicalRepositoryWrite
                                             : CanonicalWriteCheck(repoworker::CheckCanonicalRepositoryWrite);
      // An error means that writing is refused. Reading remains possible, so an archived
      // repository listed as "rw" comes back as "r" instead of being denied.
      if (check(ServiceWC, repo_id)) access = "r";
    }
    return whaleworker::RepositoryAccess{base::JoinPath(RepositoriesRoot, repo_id), access};
  }
  return base::Fail(whaleworker::ErrAccessDenied);
}

// Merges the roots into one answer that holds for the tightest of them. With free counts of 50 and
// 20 and requirements of 10 and 15, the result is 20 available and 15 required. The two numbers
// may come from different roots, which can only make the answer stricter.
base::Result<repoworker::SpaceCheck> vadirStorageCapacity::Check(const base::Context& ctx,
                                                                 std::int64_t content_bytes) const {
  // Without a root there would be no result to return: out would be empty when it is dereferenced
  // at the end.
  if (Roots.empty()) return base::Fail(base::Error::New("Vadir capacity roots are missing"));
  std::optional<repoworker::SpaceCheck> out;
  for (const std::string& root : Roots) {
    base::Result<repoworker::SpaceCheck> one =
        repoworker::FilesystemCapacity(root).Check(ctx, content_bytes);
    // One root that cannot be measured fails the whole check, even if the others have room.
    if (!one) return one;
    if (!out) {
      out = *one;
    } else {
      out->available = std::min(out->available, one->available);
      out->required = std::max(out->required, one->required);
    }
  }
  return *out;
}

// Lists 17 paths: nine from the config, seven fixed ones and the gate directory. The service
// working copy is read-only, because the worker only reads views and records there; writing is
// limited to the repositories, the vadir root and the gate directory.
obsandbox::Profile vadirWorkerProfile(std::string_view config_path,
                                      const serverconfig::Config& config) {
  const serverconfig::RepositoryFile& repos = config.Repositories;
  const std::string& wc = config.Activation.ServiceWorkingCopy;
  obsandbox::Profile profile{
      "torvex-worker/vadir-v1",
      "stdio rpath wpath cpath fattr flock proc exec prot_exec",
      {{"server-config", std::string(config_path), "r"},
       {"service-working-copy-parent", base::DirPath(wc), "r"},
       {"service-working-copy", wc, "r"},
       {"repository-root-parent", base::DirPath(repos.Root), "r"},
       {"repository-root", repos.Root, "rwc"},
       {"vadir-operational", repos.EffectiveVadirRoot(), "rwc"},
       {"svnmucc", repos.EffectiveSVNMuccBinary(), "rx"},
       {"svnlook", repos.EffectiveSVNLookBinary(), "rx"},
       {"svnadmin", repos.SVNAdminBinary, "rx"}}};
  for (std::string_view label : {"null-device", "random", "loader", "loader-hints",
                                 "system-libraries", "local-libraries", "svn-system-config"}) {
    // The result is dereferenced at once, so each label above has to exist in the fixed table.
    profile.Paths.push_back(*obsandbox::FindFixedPath(label));
  }
  profile.Paths.push_back({"capacity-write-gate", config.Activation.Root, "rwc"});
  return profile;
}

// The order is fixed: check the paths, create the vadir root, apply the sandbox, and only then
// serve. No byte of the request is read before the sandbox is in place.
int runPreparedVadirWorker(std::string_view config_path, std::string_view client_id,
                           const serverconfig::Config& config, int in_fd, int out_fd,
                           std::ostream& err) {
  const serverconfig::RepositoryFile& repos = config.Repositories;
  const std::string svnlook = repos.EffectiveSVNLookBinary();
  const std::string svnmucc = repos.EffectiveSVNMuccBinary();
  const std::string& wc = config.Activation.ServiceWorkingCopy;
  // ResultsRoot is checked too, because the vadir root defaults to a directory below it.
  if (!base::IsAbsolute(repos.Root) || !base::IsAbsolute(repos.ResultsRoot) ||
      !base::IsAbsolute(wc) || !base::IsAbsolute(svnlook) || !base::IsAbsolute(svnmucc)) {
    err << "Vadir worker: repository configuration is incomplete\n";
    return base::kExitConfig;
  }
  const std::string vadir_root = repos.EffectiveVadirRoot();
  // The profile grants the vadir root itself but not its parent, so it has to be created before
  // the sandbox is applied.
  if (base::Error mkdir_err = durable::MkdirAll(vadir_root, 0700)) {
    talk::WriteDiagnostic(err, "Vadir worker state", mkdir_err);
    return base::kExitConfig;
  }
  if (base::Error sandbox_err =
          sandboxApplyForExec(vadirWorkerProfile(config_path, config), kChildPromises)) {
    talk::WriteDiagnostic(err, "Vadir worker sandbox", sandbox_err);
    return base::kExitSoftware;
  }

  // The wiring: one ledger shared by both directions.
  auto capacity = std::make_shared<vadirStorageCapacity>();
  // Uploads land in the repositories while working files go under the vadir root. The two may be
  // on different file systems, so both must have room.
  capacity->Roots = {repos.Root, vadir_root};
  auto file_ledger = std::make_shared<repoworker::FileReservationLedger>();
  file_ledger->Root = base::JoinPath(vadir_root, "reservations");
  file_ledger->Capacity = capacity;
  // The lock wrapper gets the same directory as the ledger it wraps. Both services must share this
  // one object, or each would book space without seeing the other's reservations.
  auto ledger = std::make_shared<whaleworker::LockedLedger>(file_ledger->Root, file_ledger);

  auto publisher = std::make_shared<whaleworker::SVNPublisher>();
  publisher->SVNMucc = svnmucc;
  publisher->SVNLook = svnlook;
  publisher->SVNAdmin = repos.SVNAdminBinary;

  auto put = std::make_shared<whaleworker::PutService>();
  put->Journal.Root = base::JoinPath(vadir_root, "generations");
  put->Queue.Root = base::JoinPath(vadir_root, "queues");
  auto put_authority = std::make_shared<clientviewVadirAuthority>();
  put_authority->ServiceWC = wc;
  put_authority->RepositoriesRoot = repos.Root;
  put->Authority = put_authority;
  put->Reservations = ledger;
  put->Publisher = publisher;

  auto get = std::make_shared<whaleworker::GetService>();
  get->Root = base::JoinPath(vadir_root, "get-cache");
  // A copy with the same roots. CheckCanonicalRepositoryWrite stays unset in both, so ResolveVadir
  // uses the repoworker check.
  auto get_authority = std::make_shared<clientviewVadirAuthority>(*put_authority);
  get->Authority = get_authority;
  get->Reservations = ledger;
  auto source = std::make_shared<whaleworker::SVNGetSource>();
  source->SVNLook = svnlook;
  get->Source = source;

  // The client ID comes from the checked command line, not from the request.
  whaleworker::Dispatcher dispatcher{put, get, std::string(client_id)};
  if (base::Error serve_err = dispatcher.Serve(base::Background(), in_fd, out_fd)) {
    talk::WriteDiagnostic(err, "Vadir worker", serve_err);
    return base::kExitDataErr;
  }
  return base::kExitOK;
}

// The stream parameters are unused: the request is read from and answered on descriptors 0 and 1
// directly.
int RunVadirWorker(const std::vector<std::string>& args, std::istream&, std::ostream&,
                   std::ostream& err) {
  auto parsed = configPath(args);
  if (!parsed) {
    report(err, "Vadir worker arguments", parsed.error());
    return base::kExitUsage;
  }
  const std::string& config_path = parsed->first;
  const std::vector<std::string>& rest = parsed->second;
  if (rest.size() != 1) {
    err << "torvex-worker vadir-v1: client ID required\n";
    return base::kExitUsage;
  }
  // The ID later becomes a directory name below "clients/", so anything but a canonical UUID is
  // refused before a path is built from it.
  if (!base::IsCanonicalUuid(rest[0])) {
    err << "torvex-worker vadir-v1: client ID must be a canonical UUID\n";
    return base::kExitUsage;
  }
  if (base::Error sandbox_err = sandboxBegin(kBootstrapPromises)) {
    talk::WriteDiagnostic(err, "Vadir worker bootstrap sandbox", sandbox_err);
    return base::kExitSoftware;
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path, serverconfig::SecretActivation);
  if (!config) {
    talk::WriteDiagnostic(err, "Vadir worker config", config.error());
    return base::kExitConfig;
  }
  // rest and config_path refer into parsed, and the lambda holds them by reference, so all of it
  // must stay alive until the gate call returns.
  return runCapacityWriter(
      err,
      [&] { return runPreparedVadirWorker(config_path, rest[0], *config, 0, 1, err); },
      *config);
}

}  // namespace torvex::servertool
