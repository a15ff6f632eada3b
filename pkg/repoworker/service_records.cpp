/*
 * Turns ids into record paths inside a service working copy and reads stored records back as
 * structs. The path functions refuse a bad id before it is joined to a directory. Reading runs in
 * steps: listRecordFiles finds paths, readWholeFile loads the text, and a lenient JSON decode
 * fills the struct, followed by schema or value checks. The first failure ends a read and is
 * returned through base::Result, with no partial result. No state is kept between calls.
 */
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

// Without a policy the && stops before the dereference. A state this code does not know counts as
// protected, since only released is let off.
bool repositoryRecord::archiveProtected() const {
  return archive_policy && archive_policy->state != kArchiveStateReleased;
}

// archiveProtected() has to come first: it establishes that archive_policy is set, which the
// dereference after it needs.
bool repositoryRecord::archiveReadOnly() const {
  return archiveProtected() && archive_policy->state != kArchiveStateFreezing;
}

base::Result<std::string> repositoryRecordPath(const std::string& service_wc,
                                               std::string_view repo_id) {
  // The length 3 keeps the NUL in the search set. A view built from the bare literal would end
  // before it, and an id holding a NUL would pass.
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
  // Both sides are cleaned because service_wc may end in a slash: "/srv/wc/" gives
  // "/srv/wc//admin/repositories", which would never equal the cleaned path.
  if (clean != base::CleanPath(dir) + "/" + name) {
    return base::Fail(
        base::Errorf("repository id {} escapes the records directory", base::quote(repo_id)));
  }
  return clean;
}

base::Result<std::string> realmRecordPath(const std::string& service_wc,
                                          std::string_view realm_id) {
  // The parse is only a check. The file name uses the id text as passed, so callers must spell an
  // id the same way each time.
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

base::Result<std::vector<std::string>> listRecordFiles(const std::string& dir, bool missing_ok) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    if (missing_ok && entries.error().is(base::ErrNotExist)) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> paths;
  // Nothing is sorted here; the name order callers rely on is the order of base::ReadDir.
  for (const base::DirEntry& e : *entries) {
    if (!e.is_dir && e.name.ends_with(".json")) paths.push_back(dir + "/" + e.name);
  }
  return paths;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> data =
      base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!data) return base::Fail(data.error());
  // Closed by hand so that a close error fails the read, even though the data is already loaded.
  if (base::Error err = fd->close()) return base::Fail(err);
  return data;
}

base::Result<repositoryRecord> readRepositoryRecord(const std::string& path,
                                                    const base::Error& invalid) {
  base::Result<std::string> text = readWholeFile(path);
  if (!text) return base::Fail(text.error());
  repositoryRecord record;
  // A true result means the decode failed; its detail is dropped for the caller's error.
  if (base::json::Decode(*text, record, base::json::Mode::kLenient)) return base::Fail(invalid);
  return record;
}

base::Result<std::vector<repositoryRecord>> readRepositoryRecords(const std::string& service_wc,
                                                                  bool missing_ok) {
  base::Result<std::vector<std::string>> paths =
      listRecordFiles(service_wc + "/admin/repositories", missing_ok);
  if (!paths) return base::Fail(paths.error());
  const base::Error invalid = base::Error::New("canonical repository record is invalid");
  std::vector<repositoryRecord> records;
  for (const std::string& path : *paths) {
    // missing_ok covers only the directory. A file that vanishes after the listing still fails the
    // whole call.
    base::Result<repositoryRecord> record = readRepositoryRecord(path, invalid);
    if (!record) return base::Fail(record.error());
    if (record->schema != kRepositoryRecordSchema) return base::Fail(invalid);
    records.push_back(std::move(*record));
  }
  return records;
}

base::Result<realmRecord> readRealmRecord(const std::string& path) {
  realmRecord record;
  if (base::Error err = decodeJSONFile(path, record)) return base::Fail(err);
  // An empty alias means none is set and skips Normalize, which would refuse it as too short. The
  // normalised form replaces the alias in memory only; the file is not rewritten.
  if (!record.alias.empty()) {
    base::Result<std::string> alias = realmalias::Normalize(record.alias);
    if (!alias) return base::Fail(base::Wrapf(alias.error(), "invalid stored realm alias: {}"));
    record.alias = std::move(*alias);
  }
  // Matched exactly, without the trimming and case folding an alias gets: "Listed" is refused.
  if (!record.directory_visibility.empty() && record.directory_visibility != "hidden" &&
      record.directory_visibility != "listed") {
    return base::Fail(base::Error::New("invalid stored realm directory visibility"));
  }
  // Tests presence, not content: a stored {} is normalised too and comes back with the default
  // leading colour.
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
