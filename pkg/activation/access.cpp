/*
 * Turns activation records into an authorized_keys file and a Subversion path authorization file,
 * and starts the rebuild of the separate data authorization file. One pass over the live records
 * builds the key lines and the readers of /proof; a second over the active ones adds their own
 * sections and gathers the alert readers of each realm. Both texts are complete before the first
 * write, so a record that cannot be rendered leaves both files as they were.
 */
#include <fmt/format.h>

#include <map>
#include <memory>

#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::activation {

namespace {

bool Live(const Record& record) {
  return record.state == kStateStaged || record.state == kStateActive;
}

// Records with an empty kind count as desktop.
bool Desktop(const Record& record) { return record.kind.empty() || record.kind == "desktop"; }

}  // namespace

base::Error Manager::renderAccessLocked() const {
  base::Result<std::vector<Record>> records = recordsLocked();
  if (!records) return records.error();
  return renderAccessFrom(*records);
}

base::Error Manager::renderAccessFrom(const std::vector<Record>& records) const {
  std::string keys;
  // Everyone starts without access at the root. The text ends inside the /proof section, so the
  // first loop may append only reader lines to it.
  std::string authz = "[/]\n* =\n\n[/proof]\n";
  for (const Record& record : records) {
    if (!Live(record)) continue;
    base::Result<sshkey::ParsedAuthorizedKey> key =
        sshkey::ParseAuthorizedKey(record.installation_public_key);
    if (!key) return key.error();
    const std::string* entry = &config_.ClientEntryPath;
    if (record.kind == "mobile") {
      if (config_.MobileEntryPath.empty()) {
        return base::Errorf(
            "activation record {} is kind mobile but mobile_entry_path is not configured",
            record.client_id);
      }
      entry = &config_.MobileEntryPath;
    }
    keys += fmt::format("restrict,command=\"{} {} {}\" {} {} torvex:{}\n", *entry,
                        record.operation_id, record.client_id, key->key.key_type,
                        key->key.key_base64(), record.client_id);
    authz += fmt::format("{} = r\n", record.client_id);
  }
  // Holds pointers into `records`, which must stay unchanged until the sections are written. The
  // map sorts by realm, whatever the order of the records.
  std::map<std::string, std::vector<const std::string*>> alerts;
  for (const Record& record : records) {
    if (record.state != kStateActive) continue;
    authz += fmt::format("\n[/clients/{0}]\n{0} = r\n", record.client_id);
    if (Desktop(record)) alerts[record.realm_id].push_back(&record.client_id);
  }
  for (const auto& [realm, clients] : alerts) {
    authz += fmt::format("\n[/alerts/{}]\n", realm);
    for (const std::string* client : clients) authz += fmt::format("{} = r\n", *client);
  }
  if (base::Error err = atomicWrite(config_.AuthorizedKeysFile, keys, 0600)) return err;
  return atomicWrite(config_.AuthzFile, authz, 0600);
}

base::Error Manager::rebuildDataAuthority(const base::Context& ctx) const {
  // Without a data authorization file there is nothing to rebuild, and a missing rebuild function
  // is then no error.
  if (config_.DataAuthzFile.empty()) return {};
  if (!rebuild_) return base::Error::New("realm grant authority rebuild is unavailable");
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = config_.ServiceWorkingCopy;
  publisher.DataAuthzFile = config_.DataAuthzFile;
  publisher.Runner =
      std::make_shared<repoworker::SVNPublishRunner>(config_.SVNBinary, config_.ServiceWorkingCopy);
  // Captures this manager by pointer, so the clock works only while the manager lives.
  publisher.Now = [this] { return now(); };
  return rebuild_(ctx, publisher);
}

}  // namespace torvex::activation
