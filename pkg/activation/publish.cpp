/*
 * Turns a staged activation record into an active one by committing the device's files to a
 * Subversion service working copy. Publish takes the working copy lock and then the store lock,
 * checks the proof, has the files written, added and committed, and only then marks the record
 * active and renders access. The timestamps come from the record and the receipt instead of the
 * clock, so a repeated attempt does not differ by its time. When svn add or svn commit fails, the
 * listed paths are rolled back before the error is returned.
 */
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/service_files.hpp"
#include "pkg/activation/service_wc_guard.hpp"
#include "pkg/clientview/demo.hpp"

namespace torvex::activation {

namespace {

namespace json = base::json;

// Shared by all paths of one rollback, not granted to each path anew.
constexpr auto kRollbackTimeout = std::chrono::seconds(15);

// The members a repository record may carry to appear in a device's view.
struct viewableRepository {
  // schema, created_at and editing_policy are decoded but not copied into the view entry. A
  // non-empty purpose keeps the repository out of the view altogether.
  std::string schema;
  std::string repo_id;
  std::string owner_realm_id;
  std::string display_name;
  std::string url;
  std::string state;
  base::Time created_at;
  std::string editing_policy;
  std::string purpose;

  static auto json_members() {
    using json::Member;
    using R = viewableRepository;
    return std::tuple{Member("schema", &R::schema),
                      Member("repo_id", &R::repo_id),
                      Member("owner_realm_id", &R::owner_realm_id),
                      Member("display_name", &R::display_name),
                      Member("url", &R::url),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("editing_policy", &R::editing_policy),
                      Member("purpose", &R::purpose)};
  }
};

// Content of format.json at the root of the working copy. Changing the version or the schema makes
// writeStableBootstrapJSON refuse working copies that already hold the old marker.
struct formatMarker {
  std::int64_t format_version = 1;
  std::string schema;

  static auto json_members() {
    using json::Member;
    return std::tuple{Member("format_version", &formatMarker::format_version),
                      Member("schema", &formatMarker::schema)};
  }
};

// Equal JSON values: members in any order, numbers by value.
bool SameValue(const json::Value& a, const json::Value& b) {
  // Nothing is converted between kinds: the string "1" never equals the number 1.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.boolean() == b.boolean();
    case json::Kind::kNumber:
      // Both texts are parsed as doubles, so 1, 1.0 and 1e0 are equal although their spelling
      // differs.
      return std::strtod(std::string(a.number()).c_str(), nullptr) ==
             std::strtod(std::string(b.number()).c_str(), nullptr);
    case json::Kind::kString:
      return a.string() == b.string();
    case json::Kind::kArray: {
      // Unlike object members, array elements must match position by position.
      if (a.array().size() != b.array().size()) return false;
      for (std::size_t i = 0; i < a.array().size(); ++i) {
        if (!SameValue(a.array()[i], b.array()[i])) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      // Of repeated names the last value counts.
      auto members = [](const json::Value& v) {
        // The map points into the value passed in, which must outlive it; both values do so here.
        std::map<std::string, const json::Value*> out;
        for (const auto& entry : v.object()) out[entry.name] = &entry.value;
        return out;
      };
      auto ma = members(a);
      auto mb = members(b);
      // With equal counts, finding each name of one object in the other also proves that the other
      // has no extra name.
      if (ma.size() != mb.size()) return false;
      for (const auto& [name, value] : ma) {
        auto it = mb.find(name);
        if (it == mb.end() || !SameValue(*value, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Builds the client record for the service repository from the local activation record. State and
// activation time are parameters because the caller decides them: publishServiceFiles passes
// "active" and the proof time before the local record itself has changed state.
repoworker::clientInstanceRecord clientInstance(const Record& record, std::string state,
                                                std::optional<base::Time> activated_at) {
  repoworker::clientInstanceRecord client;
  client.activated_at = activated_at;
  client.client_id = record.client_id;
  client.created_at = record.created_at;
  client.fingerprint = record.installation_fingerprint;
  client.kind = record.kind;
  client.public_key = record.installation_public_key;
  client.realm_id = record.realm_id;
  client.schema = repoworker::kClientInstanceRecordSchema;
  client.state = std::move(state);
  return client;
}

base::Error Manager::withServiceWorkingCopy(const base::Context& ctx,
                                            const std::function<base::Error()>& function) const {
  // The flag says that the caller already holds the lock, so the function runs directly and the
  // lock is not requested a second time.
  if (serviceWorkingCopyHeld_) return function();
  return withServiceWorkingCopyLock(ctx, config_.Root, config_.SVNBinary,
                                    config_.ServiceWorkingCopy, function);
}

// Returns the service revision that carries the activation. The nested functions can return only
// an error, so the number leaves them through the captured variable and is used only when no error
// came back.
base::Result<std::int64_t> Manager::Publish(const base::Context& ctx,
                                            const onboarding::ActivationGrant& grant) const {
  base::Result<std::string> key = validateGrant(grant);
  if (!key) return base::Fail(key.error());
  std::int64_t revision = 0;
  base::Error err = withServiceWorkingCopy(ctx, [&]() -> base::Error {
    // The store lock is taken inside the working copy lock and held across the svn calls. Code
    // that needs both must keep this order, or two callers could wait for each other.
    return withStoreLock([&]() -> base::Error {
      base::Result<Record> record = readRecord(recordPath(grant.OperationID));
      if (!record) return record.error();
      // A repeat for the same identity gets the stored revision without a new proof check or svn
      // call. An active record with another identity falls through and cannot pass the staged
      // check below.
      if (record->state == kStateActive && sameIdentity(*record, grant, *key)) {
        revision = record->service_revision;
        return {};
      }
      if (base::Error proof = HasProof(grant)) return proof;
      if (record->state != kStateStaged || !sameIdentity(*record, grant, *key)) {
        return base::Error::New("activation record is not publishable");
      }
      base::Result<Receipt> receipt = readReceipt(receiptPath(grant.OperationID));
      if (!receipt) return receipt.error();
      // The receipt's time is reused on a retry, so the files written for this grant keep the same
      // activation time instead of showing up as modified.
      const base::Time proof_time = receipt->at;
      base::Result<std::int64_t> published = publishServiceFiles(ctx, proof_time, *record);
      if (!published) return published.error();
      revision = *published;
      if (!config_.DataAuthzFile.empty()) {
        if (base::Error rebuild = rebuildDataAuthority(ctx)) return rebuild;
        const std::string view = base::JoinPath(
            config_.ServiceWorkingCopy, "clients/" + record->client_id + "/view.json");
        // Asked only after the rebuild, so that a commit which changed this view is taken into
        // account.
        CommandOutput info = lastChangedRevision(ctx, view);
        if (info.error) {
          return base::Wrapf(info.error, "svn info service grant projection: {1}: {0}",
                             info.output);
        }
        base::Result<std::int64_t> projected = parseSVNRevisionOutput(info.output);
        if (!projected || info.output.find('\n') != std::string::npos) {
          return base::Error::New("svn returned invalid grant projection revision");
        }
        // The later of the two revisions counts. If the client file was committed in 41 and the
        // rebuild then committed the view in 42, the result is 42; if the view last changed in 41,
        // it stays 41.
        revision = std::max(revision, *projected);
      }
      // The record becomes active only after the steps above have succeeded. A failure before this
      // write leaves it staged on disk, so the same grant can be published again.
      record->state = kStateActive;
      record->activated_at = proof_time;
      record->service_revision = revision;
      if (base::Error write = atomicWriteJSON(recordPath(record->operation_id), *record, 0600)) {
        return write;
      }
      // Runs after the active record is on disk and while the store lock is still held.
      return renderAccessLocked();
    });
  });
  if (err) return base::Fail(err);
  return revision;
}

// Writes the activation's files, commits those that differ and returns the revision in which the
// client file last changed. The caller must hold the working copy lock, because files are written
// and svn runs in the shared working copy.
base::Result<std::int64_t> Manager::publishServiceFiles(const base::Context& ctx,
                                                        base::Time proof_time,
                                                        const Record& record) const {
  const std::string& wc = config_.ServiceWorkingCopy;
  const std::string realm_path = base::JoinPath(wc, "admin/realms/" + record.realm_id + ".json");
  repoworker::realmRecord wanted;
  wanted.schema = repoworker::kRealmRecordSchema;
  wanted.realm_id = record.realm_id;
  wanted.state = "active";
  wanted.created_at = record.created_at;
  // The realm is settled before the other files are written, so a conflict stops the activation
  // early. An existing realm file wins over the wanted one, and its alias goes into the view
  // below.
  base::Result<repoworker::realmRecord> realm = ensureRealm(realm_path, wanted);
  if (!realm) return base::Fail(realm.error());

  const repoworker::clientInstanceRecord client = clientInstance(record, "active", proof_time);

  clientview::View view;
  view.schema = clientview::kSchema;
  view.client_id = record.client_id;
  view.realm_id = record.realm_id;
  view.server_display_name = config_.ServerDisplayName;
  view.generation = 1;
  view.generated_at = proof_time;
  view.client_role = "normal";
  view.capabilities = clientview::Capabilities{true};
  view.repositories = mobileRepositoryEntries(record);
  view.realm_alias = realm->alias;

  serviceAudit audit{proof_time,          record.client_id, "client_activated",
                     record.operation_id, record.realm_id,  "",
                     std::string(kServiceAuditSchema)};

  const std::string format_path = base::JoinPath(wc, "format.json");
  const std::string client_path = base::JoinPath(wc, "admin/clients/" + record.client_id + ".json");
  const std::string client_dir = base::JoinPath(wc, "clients/" + record.client_id);
  const std::string view_path = base::JoinPath(client_dir, "view.json");
  // Named after the operation, so a retry rewrites the same audit entry instead of adding a second
  // one.
  const std::string audit_path =
      base::JoinPath(wc, "admin/audit/" + record.operation_id + ".json");

  base::Result<std::string> marker =
      json::EncodeCompact(formatMarker{1, std::string(repoworker::kServiceRepositoryFormatSchema)});
  if (!marker) return base::Fail(marker.error());
  // The marker is shared by all clients of the working copy, so it is created once and afterwards
  // only compared, never overwritten.
  if (base::Error err = writeStableBootstrapJSON(
          format_path, repoworker::kServiceRepositoryFormatSchema, *marker)) {
    return base::Fail(err);
  }
  if (base::Error err = atomicWriteMap(client_path, client)) return base::Fail(err);
  if (base::Error err = atomicWriteMap(view_path, view)) return base::Fail(err);
  if (base::Error err = atomicWriteMap(audit_path, audit)) return base::Fail(err);
  std::vector<std::string> paths = {format_path, realm_path, client_path, view_path, audit_path};
  // With a zero or negative lifetime no demo file is written. Otherwise it expires at the proof
  // time plus the lifetime: a proof at 12:00 and two hours give 14:00, and a retry does not extend
  // it.
  if (config_.DemoRealmTTL > base::Duration::zero()) {
    clientview::Demo demo{std::string(clientview::kDemoSchema),
                          proof_time.add(config_.DemoRealmTTL)};
    const std::string demo_path = base::JoinPath(client_dir, "demo.json");
    if (base::Error err = atomicWriteJSON(demo_path, demo, 0600)) return base::Fail(err);
    paths.push_back(demo_path);
  }

  if (base::Error err = addServicePaths(ctx, paths, "activation")) return base::Fail(err);
  // Limited to the listed paths, so other changes in the working copy do not cause a commit here.
  // After the add the files are versioned, so --quiet, which hides unversioned items, does not
  // hide them.
  std::vector<std::string> status = {"status", "--quiet", "--non-interactive", "--no-auth-cache"};
  status.insert(status.end(), paths.begin(), paths.end());
  CommandOutput pending = svn(ctx, status);
  if (pending.error) {
    return base::Fail(
        base::Wrapf(pending.error, "svn status service activation: {1}: {0}", pending.output));
  }
  // Empty output means that an earlier attempt already committed the same content. The commit is
  // skipped and the revision is read from the existing history.
  if (!pending.output.empty()) {
    if (base::Error err = commitServicePaths(ctx, paths, "torvex: activate client " + record.client_id,
                                             "activation")) {
      return base::Fail(err);
    }
  }
  // Asks for the last change of the client file, not the newest revision of the repository: if the
  // file was committed in 41 and others have since reached 57, the answer is 41.
  CommandOutput info = lastChangedRevision(ctx, client_path);
  if (info.error) {
    return base::Fail(base::Wrapf(info.error, "svn info service activation: {1}: {0}", info.output));
  }
  base::Result<std::int64_t> revision = parseSVNRevisionOutput(info.output);
  // Output with a line break is refused even if a number could be parsed from it, since exactly
  // one value is expected.
  if (!revision || info.output.find('\n') != std::string::npos) {
    return base::Fail(base::Error::New("svn returned invalid service revision"));
  }
  return revision;
}

// Schedules the paths for the next commit. --force lets svn accept paths that are already
// versioned, as on a retry, and --parents also adds directories that are not yet under version
// control.
base::Error Manager::addServicePaths(const base::Context& ctx, const std::vector<std::string>& paths,
                                     std::string_view label) const {
  std::vector<std::string> add = {"add", "--force", "--parents", "--non-interactive",
                                  "--no-auth-cache"};
  add.insert(add.end(), paths.begin(), paths.end());
  CommandOutput out = svn(ctx, add);
  if (!out.error) return {};
  rollbackServicePaths(paths);
  return base::Wrapf(out.error, "svn add service {1}: {2}: {0}", out.output, label);
}

base::Error Manager::commitServicePaths(const base::Context& ctx,
                                        const std::vector<std::string>& paths,
                                        const std::string& message, std::string_view label) const {
  // --depth empty commits only the named targets and does not descend into directories. Newly
  // added parents must therefore be named too, which serviceCommitTargets takes care of.
  std::vector<std::string> commit = {"commit",          "--depth", "empty", "--non-interactive",
                                     "--no-auth-cache", "-m",      message};
  for (std::string& target : serviceCommitTargets(ctx, paths)) commit.push_back(std::move(target));
  CommandOutput out = svn(ctx, commit);
  if (!out.error) return {};
  // Without this, the failed change would stay scheduled in the working copy that later operations
  // share.
  rollbackServicePaths(paths);
  return base::Wrapf(out.error, "svn commit service {1}: {2}: {0}", out.output, label);
}

CommandOutput Manager::lastChangedRevision(const base::Context& ctx, const std::string& path) const {
  return svn(ctx, {"info", "--show-item", "last-changed-revision", "--non-interactive",
                   "--no-auth-cache", path});
}

// Returns the given paths preceded by those of their parent directories that svn reports as newly
// added. Subversion refuses to commit a new file whose new parent is not part of the same commit.
std::vector<std::string> Manager::serviceCommitTargets(const base::Context& ctx,
                                                       const std::vector<std::string>& paths) const {
  const std::string root = base::CleanPath(config_.ServiceWorkingCopy);
  // The trailing slash excludes the root itself and siblings such as "/srv/wc2" for the root
  // "/srv/wc". It also ends the upward walk.
  auto inside = [&](const std::string& dir) { return dir.starts_with(root + "/"); };
  std::vector<std::string> added;
  std::set<std::string> collected;
  for (const std::string& path : paths) {
    // For clients/c1/view.json this looks at clients/c1, then clients, and stops at the working
    // copy root.
    for (std::string dir = base::DirPath(path); inside(dir); dir = base::DirPath(dir)) {
      // Skips the svn call for a directory already collected through another path, but still goes
      // on to its parent.
      if (collected.contains(dir)) continue;
      CommandOutput state =
          svn(ctx, {"status", "--depth", "empty", "--non-interactive", "--no-auth-cache", dir});
      // Only a leading A, svn's mark for a scheduled addition, counts. A directory whose status
      // call fails is left out, and the commit itself then reports the problem.
      if (!state.error && state.output.starts_with('A')) {
        collected.insert(dir);
        added.push_back(dir);
      }
    }
  }
  std::reverse(added.begin(), added.end());
  std::vector<std::string> targets = added;
  for (const std::string& path : paths) {
    // Keeps a path from being named twice if the caller lists it repeatedly or it is already among
    // the added directories.
    if (std::find(targets.begin(), targets.end(), path) == targets.end()) targets.push_back(path);
  }
  return targets;
}

// Reverts each path and deletes what was not versioned before. A file that existed earlier returns
// to its committed content, while a new one becomes unversioned through the revert and is then
// removed. Failures are ignored, so the caller can still report the svn error that led here.
void Manager::rollbackServicePaths(const std::vector<std::string>& paths) const {
  // Its own time: the clean-up runs even when the caller's context ended.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRollbackTimeout);
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const std::string path = base::CleanPath(*it);
    (void)svn(ctx, {"revert", "-R", "--non-interactive", "--no-auth-cache", path});
    // --no-ignore makes files matching an ignore pattern appear as I; otherwise they would give no
    // output and stay behind.
    CommandOutput state = svn(ctx, {"status", "--no-ignore", "--non-interactive", "--no-auth-cache", path});
    // Deletes only what svn reports as unversioned or ignored. If the status call fails, the path
    // is left alone, since it could be a versioned file.
    if (!state.error && (state.output.starts_with('?') || state.output.starts_with('I'))) {
      // The error code overload does not throw for file system errors, so one path that cannot be
      // removed does not stop the others.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
  cancel();
}

base::Result<repoworker::realmRecord> Manager::ensureRealm(
    const std::string& path, const repoworker::realmRecord& wanted) const {
  repoworker::realmRecord stored;
  base::Error err = readStrict(path, repoworker::kRealmRecordSchema, stored);
  // Only a missing file leads to creation. One that exists but cannot be read or decoded is an
  // error, so it is not replaced.
  if (err.is(base::ErrNotExist)) {
    if (base::Error write = atomicWriteJSON(path, wanted, 0600)) return base::Fail(write);
    return wanted;
  }
  if (err) return base::Fail(err);
  // An existing realm must have the same id, be active and carry a creation time. That time may
  // differ from the wanted one, because a realm can be older than this client's record.
  if (stored.realm_id != wanted.realm_id || stored.state != "active" ||
      stored.created_at.is_zero()) {
    return base::Fail(base::Errorf("service realm file {} conflicts with approved realm", path));
  }
  return stored;
}

base::Error Manager::writeStableBootstrapJSON(const std::string& path, std::string_view schema,
                                              std::string_view value_json) const {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) {
    // Other open errors, such as denied access, must not be mistaken for a missing file, or the
    // write would replace a marker nobody has compared.
    if (!fd.error().is(base::ErrNotExist)) return fd.error();
    return atomicWriteJSON(path, json::Raw(std::string(value_json)), 0600);
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), static_cast<std::size_t>(-1));
  if (!text) return text.error();
  json::Value present;
  json::Value expected;
  if (json::Decode(*text, present, json::Mode::kLenient)) {
    return base::Errorf("service bootstrap file {} conflicts with schema {}", path,
                        base::quote(schema));
  }
  if (base::Error err = json::Decode(value_json, expected, json::Mode::kLenient)) return err;
  // Compares values instead of text, so different spacing or member order in the file is no
  // conflict.
  if (!SameValue(present, expected)) {
    return base::Errorf("service bootstrap file {} conflicts with expected {}", path, schema);
  }
  return {};
}

// Builds the repository list of a mobile client's view; other kinds get an empty list. A grant
// whose repository record cannot be used is left out without an error, so the view can hold fewer
// entries than the grant.
std::vector<clientview::Repository> Manager::mobileRepositoryEntries(const Record& record) const {
  std::vector<clientview::Repository> entries;
  if (record.kind != "mobile") return entries;
  for (const onboarding::MobileRepositoryGrant& grant : record.repositories) {
    base::Result<std::string> path =
        repoworker::repositoryRecordPath(config_.ServiceWorkingCopy, grant.RepoID);
    if (!path) continue;
    viewableRepository repo;
    if (readStrict(*path, repoworker::kRepositoryRecordSchema, repo)) continue;
    // The id inside the record must match the grant, so a record stored under the wrong name is
    // not shown.
    if (repo.repo_id != grant.RepoID || !repo.purpose.empty()) continue;
    clientview::Repository entry;
    entry.repo_id = repo.repo_id;
    entry.display_name = repo.display_name;
    entry.url = repo.url;
    // Access and attachment policy come from the grant, while name, address, state and owner come
    // from the repository record. An empty policy in the grant becomes "optional".
    entry.access = grant.Access;
    entry.state = repo.state;
    entry.owner_realm_id = repo.owner_realm_id;
    entry.attachment_policy = grant.AttachmentPolicy.empty() ? "optional" : grant.AttachmentPolicy;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace torvex::activation
