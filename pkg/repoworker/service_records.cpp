#include "pkg/repoworker/service_records.hpp"

#include <fcntl.h>

#include <cstddef>
#include <limits>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/realmalias/alias.hpp"

namespace torvex::repoworker {

base::Result<std::string> repositoryRecordPath(const std::string& service_wc,
                                               std::string_view repo_id) {
  if (repo_id.empty() || repo_id == "." || repo_id == ".." ||
      repo_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid repository id {}", base::quote(repo_id)));
  }
  const std::string dir = service_wc + "/admin/repositories";
  const std::string name = std::string(repo_id) + ".json";
  const std::string path = dir + "/" + name;
  // Belt and braces: whatever the id holds, the file must sit directly in
  // the records directory.
  const std::string clean = base::CleanPath(path);
  if (clean != base::CleanPath(dir) + "/" + name) {
    return base::Fail(
        base::Errorf("repository id {} escapes the records directory", base::quote(repo_id)));
  }
  return clean;
}

base::Result<std::string> realmRecordPath(const std::string& service_wc,
                                          std::string_view realm_id) {
  if (!base::ParseUuid(realm_id)) {
    return base::Fail(base::Errorf("invalid realm id {}", base::quote(realm_id)));
  }
  return base::CleanPath(service_wc + "/admin/realms/" + std::string(realm_id) + ".json");
}

base::Result<std::string> clientInstanceRecordPath(const std::string& service_wc,
                                                   std::string_view client_id) {
  if (!base::ParseUuid(client_id)) {
    return base::Fail(base::Errorf("invalid client id {}", base::quote(client_id)));
  }
  return base::CleanPath(service_wc + "/admin/clients/" + std::string(client_id) + ".json");
}

base::Result<std::string> readWholeFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> data =
      base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!data) return base::Fail(data.error());
  if (base::Error err = fd->close()) return base::Fail(err);
  return data;
}

base::Result<realmRecord> readRealmRecord(const std::string& path) {
  realmRecord record;
  if (base::Error err = decodeJSONFile(path, record)) return base::Fail(err);
  if (!record.alias.empty()) {
    base::Result<std::string> alias = realmalias::Normalize(record.alias);
    if (!alias) return base::Fail(base::Wrapf(alias.error(), "invalid stored realm alias: {}"));
    record.alias = std::move(*alias);
  }
  if (!record.directory_visibility.empty() && record.directory_visibility != "hidden" &&
      record.directory_visibility != "listed") {
    return base::Fail(base::Error::New("invalid stored realm directory visibility"));
  }
  if (record.public_branding) {
    base::Result<realmbranding::Branding> branding =
        realmbranding::Normalize(*record.public_branding);
    if (!branding) {
      return base::Fail(base::Wrapf(branding.error(), "invalid stored realm public branding: {}"));
    }
    record.public_branding = std::move(*branding);
  }
  return record;
}

}  // namespace torvex::repoworker
