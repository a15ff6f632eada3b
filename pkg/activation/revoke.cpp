/*
 * Revokes a single client in steps that a later call can take up again. Revoke marks the record as
 * revoking, rewrites the access files, has publishRevocation commit the change to the Subversion
 * service repository, rebuilds the data authority and only then marks the record as revoked. The
 * state and reason stored on disk decide where a repeated call continues. The client's sessions
 * are signalled last, after both callbacks have returned. The two parsing functions check the
 * reason and read the revision from svn's output.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/service_files.hpp"
#include "pkg/activation/sessions.hpp"
#include "pkg/talk/talk.hpp"

namespace torvex::activation {

namespace {

// The records a revocation can read. A damaged record of another client
// must not keep a compromised client's key in place, so unreadable files
// are passed over (and thereby lose their lines in the access files), each
// with one warning line per revocation.
class tolerantRecords {
 public:
  explicit tolerantRecords(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<Record>> list() {
    return listRecords(root_, [this](const std::string& path, const base::Error& err) {
      // insert() reports true only for a path not seen before. One revocation lists the store up
      // to three times, and this set keeps the later listings quiet. Returning no error is what
      // makes listRecords go on.
      if (warned_.insert(path).second) {
        talk::Root().Scoped("activation").Warn(fmt::format(
            "revoke passes over unreadable activation record {}: {}", path, err.text()));
      }
      return base::Error();
    });
  }

 private:
  std::string root_;
  std::set<std::string> warned_;
};

// The whole text must be one number of at least 1. "12x" stops before the end, "0" and "-3" are
// below the range, and a number too large for 64 bits sets `ec`.
base::Result<std::int64_t> ParsePositive(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return base::Fail(base::Error::New("not a revision"));
  }
  return value;
}

}  // namespace

// Outer white space is removed before the checks, and the trimmed text is returned. Callers store
// and compare that result, so the same reason with added blanks still counts as the same. The
// length is counted in bytes: 101 two-byte letters make 202 and are refused.
base::Result<std::string> validateRevokeReason(std::string_view reason) {
  std::string_view trimmed = base::TrimSpace(reason);
  if (trimmed.empty() || trimmed.size() > 200 || trimmed.find_first_of("\r\n") != trimmed.npos) {
    return base::Fail(base::Error::New("revoke reason must be 1..200 characters on one line"));
  }
  return std::string(trimmed);
}

// Looks for exactly one line that is a positive number and ignores the others. "note\n42\n" gives
// 42; "42\n42\n" is refused as ambiguous although both numbers agree, and output without a number
// is an error.
base::Result<std::int64_t> parseSVNRevisionOutput(std::string_view output) {
  std::optional<std::int64_t> found;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = base::TrimSpace(output.substr(0, end));
    // The last line may lack a line feed; the rest then becomes empty, which ends the loop.
    output = end == output.npos ? std::string_view() : output.substr(end + 1);
    base::Result<std::int64_t> value = ParsePositive(line);
    if (!value) continue;
    if (found) return base::Fail(base::Error::New("ambiguous svn revision output"));
    found = *value;
  }
  if (!found) return base::Fail(base::Error::New("svn returned invalid revoke revision"));
  return *found;
}

// Returns the revision that holds the revocation. After a failure the call can be repeated with
// the same reason; a different one is refused once the record is revoking or revoked.
base::Result<std::int64_t> Manager::Revoke(const base::Context& ctx, std::string_view client_id,
                                           std::string_view reason_text) const {
  if (!base::ParseUuid(client_id)) {
    return base::Fail(base::Error::New("revoke client_id must be a UUID"));
  }
  base::Result<std::string> reason = validateRevokeReason(reason_text);
  if (!reason) return base::Fail(reason.error());
  // Lives for the whole call, so that all listings share one set of warned paths.
  tolerantRecords store(config_.Root);
  std::int64_t revision = 0;
  bool signal = false;
  // The store lock is taken inside the working copy callback and held through the commit, so no
  // other holder of the lock changes the record between the two writes below.
  base::Error err = withServiceWorkingCopy(ctx, [&]() -> base::Error {
    return withStoreLock([&]() -> base::Error {
      base::Result<std::vector<Record>> records = store.list();
      if (!records) return records.error();
      std::vector<Record> matching;
      for (const Record& r : *records) {
        if (r.client_id == client_id) matching.push_back(r);
      }
      // Revoked records count here as well: with two records for one client there is no rule for
      // choosing one, so nothing is changed.
      if (matching.size() > 1) return base::Error::New("multiple activation records for client");
      if (matching.empty()) {
        return base::ErrNotExist;
      }
      Record record = matching.front();
      // A finished revocation is answered from the record without another commit. The sessions are
      // signalled again, because an earlier call may have ended before it did so.
      if (record.state == kStateRevoked) {
        if (record.revoke_reason != *reason) {
          return base::Error::New("client was already revoked for a different reason");
        }
        revision = record.service_revision;
        signal = true;
        return {};
      }
      if (record.state == kStateStaged || record.state == kStateActive) {
        // The time and reason are saved before anything else changes. A repeated call finds them
        // in the record and publishes the same values instead of new ones.
        record.revoked_at = now();
        record.state = kStateRevoking;
        record.revoke_reason = *reason;
        if (base::Error write = atomicWriteJSON(recordPath(record.operation_id), record, 0600)) {
          return write;
        }
      } else if (!(record.state == kStateRevoking && record.revoke_reason == *reason &&
                   record.revoked_at)) {
        // Reached by an expired record, and by a revoking one whose reason differs or whose time
        // is missing.
        return base::Error::New("client is not revocable from its current state");
      }
      auto render = [&]() -> base::Error {
        // Lists the store anew, because `records` still holds the state from before the write
        // above.
        base::Result<std::vector<Record>> now_records = store.list();
        if (!now_records) return now_records.error();
        return renderAccessFrom(*now_records);
      };
      // The access files change before the commit, so a failed commit leaves the client without
      // its key and the record in the revoking state.
      if (base::Error rendered = render()) return rendered;
      base::Result<std::int64_t> published = publishRevocation(ctx, record);
      if (!published) return published.error();
      revision = *published;
      // Must succeed before the record says revoked. A failure here keeps it revoking, and the
      // next call runs through publishing and rebuilding again.
      if (base::Error rebuild = rebuildDataAuthority(ctx)) return rebuild;
      record.state = kStateRevoked;
      record.service_revision = revision;
      if (base::Error write = atomicWriteJSON(recordPath(record.operation_id), record, 0600)) {
        return write;
      }
      signal = true;
      return render();
    });
  });
  // Sent after the lock is released and only if every step succeeded. Its result is dropped, so a
  // failed signal does not undo or hide a revocation that is already committed.
  if (signal && !err) (void)signalSessionLeases(sessionRoot(), client_id, "");
  if (err) return base::Fail(err);
  return revision;
}

// Writes the client's file and an audit file, commits both together and returns their common
// revision. The record must already carry revoked_at and the reason, since both files copy them.
base::Result<std::int64_t> Manager::publishRevocation(const base::Context& ctx,
                                                      const Record& record) const {
  const std::string& wc = config_.ServiceWorkingCopy;
  // The published state is "revoked" while the stored record still says revoking; the store
  // follows only after the commit.
  repoworker::clientInstanceRecord client = clientInstance(record, "revoked", record.activated_at);
  client.revoke_reason = record.revoke_reason;
  client.revoked_at = record.revoked_at;
  serviceAudit audit{record.revoked_at.value_or(base::Time()),
                     record.client_id,
                     "client_revoked",
                     record.operation_id,
                     record.realm_id,
                     record.revoke_reason,
                     std::string(kServiceAuditSchema)};
  const std::string client_path = base::JoinPath(wc, "admin/clients/" + record.client_id + ".json");
  // The name comes from the operation id, so a repeated run writes the same audit file again and
  // does not add a second.
  const std::string audit_path =
      base::JoinPath(wc, "admin/audit/" + record.operation_id + "-revoke.json");
  if (base::Error err = atomicWriteMap(client_path, client)) return base::Fail(err);
  if (base::Error err = atomicWriteMap(audit_path, audit)) return base::Fail(err);
  const std::vector<std::string> paths = {client_path, audit_path};

  if (base::Error err = addServicePaths(ctx, paths, "revoke")) return base::Fail(err);
  // Files already committed unchanged make a commit without a new revision.
  if (base::Error err =
          commitServicePaths(ctx, paths, "torvex: revoke client " + record.client_id, "revoke")) {
    return base::Fail(err);
  }
  std::optional<std::int64_t> first;
  for (const std::string& path : paths) {
    CommandOutput info = lastChangedRevision(ctx, path);
    if (info.error) {
      return base::Fail(base::Wrapf(info.error, "svn info service revoke: {1}: {0}", info.output));
    }
    base::Result<std::int64_t> revision = parseSVNRevisionOutput(info.output);
    // One commit changed both files, so both must report the same revision: 41 and 41 give 41,
    // while 41 and 42 are refused. An unreadable number is tested first, before its value is used.
    if (!revision || (first && *first != *revision)) {
      return base::Fail(base::Errorf("svn returned inconsistent revoke revision for {}: {}",
                                     path.substr(path.find_last_of('/') + 1),
                                     base::quote(info.output)));
    }
    first = *revision;
  }
  return *first;
}

}  // namespace torvex::activation
