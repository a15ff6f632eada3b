/*
 * Plans the configuration rewrites an update needs, without writing anything. The schema migration
 * of the server configuration is planned first; if the release announces the new storage layout,
 * download roots still on temporary storage are then moved below the configured downloads
 * directory. Both changes to one file end up in a single ConfigMigration, the second built on the
 * text of the first. Every result also names the directories, owners and bytes needed, which the
 * capacity and preparation steps take up later.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/serverinstall/updater/server_config_migration.hpp"
#include "public-shares/storage/budget.hpp"

namespace torvex::serverinstall::updater {
namespace {

constexpr const char* kStorageLayout = "torvex.public-download-storage/v1";
// The authority limit is doubled further down, and 2 * (2^62 - 1) = 2^63 - 2 still fits a signed
// 64-bit value.
constexpr std::int64_t kMaxStorageSize = (std::int64_t{1} << 62) - 1;

// One document whose public download root may move off temporary storage.
struct StorageDocument {
  const char* file;
  const char* section;
  const char* key;
  // Compared below both /var/tmp and /tmp to recognise a root that was never chosen by hand.
  const char* temporary_leaf;
  const char* new_leaf;
  const char* owner;
  // Bytes to budget when the section sets no max_size, or sets 0 where that is allowed.
  std::int64_t default_required;
  bool links;  // public-links.json
};

// Plan entries are added in this order, so the server document comes before the links document.
const StorageDocument kStorageDocuments[] = {
    {"server.json", "public_shares", "authority_staging_root", "torvex-public-share-authority",
     "authority", "_torvex-state", std::int64_t{2} << 30, false},
    {"public-links.json", "cache", "root", "torvex-public-shares-cache", "cache", "_torvex-links",
     std::int64_t{10} << 30, true},
};

// Only the contract name, the key and the new value decide; the old value isn't looked at.
bool StorageLayoutChanged(const manifest::Manifest& m) {
  for (const manifest::ConfigContract& c : m.configs) {
    if (c.name != "public-download-storage") continue;
    for (const manifest::DefaultChange& d : c.default_changed) {
      if (d.key == "layout" && d.new_ == kStorageLayout) return true;
    }
  }
  return false;
}

bool IsNull(const base::json::Raw& raw) { return base::TrimSpace(raw.text) == "null"; }

}  // namespace

// Any invalid document fails the whole plan, so a caller never gets half of it. A document that is
// missing, has its section disabled or uses a root of the operator's own is skipped without error.
base::Result<std::vector<ConfigMigration>> Runner::planConfigMigrations(
    const manifest::Manifest& m) const {
  std::vector<ConfigMigration> result;
  base::Result<std::optional<ConfigMigration>> schema = planServerConfigMigration(m);
  if (!schema) return base::Fail(schema.error());
  if (schema->has_value()) result.push_back(std::move(**schema));
  if (!StorageLayoutChanged(m)) return result;

  const std::string root = publicDownloadsRoot();
  // CleanPath catches spellings such as "/downloads/.." that come down to the file system root.
  if (root.front() != '/' || base::CleanPath(root) == "/") {
    return base::Fail(base::Errorf("install.public_downloads_dir must be an absolute dedicated directory"));
  }
  for (const StorageDocument& d : kStorageDocuments) {
    const std::string path = Config->SysconfDir + "/" + d.file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::SystemError("lstat " + path, errno));
    }
    // lstat doesn't follow links, so a linked configuration is refused along with one that group
    // or others may write.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
      return base::Fail(base::Errorf("unsafe public storage configuration: {}", path));
    }
    // Points into result and is good only until the next push_back, which may move the elements.
    ConfigMigration* merged = nullptr;
    for (ConfigMigration& existing : result) {
      if (existing.Path == path) merged = &existing;
    }
    std::string text;
    if (merged != nullptr) {
      // Starting again from the file on disk would lose the schema changes already planned for it.
      text = merged->Data;
    } else {
      // The bits 055 let group and others read or execute but not write, in line with the 022 test
      // above.
      base::Result<std::string> read = base::ReadRecordFile(path, 16 << 20, {.allowed_group_other_bits = 055});
      if (!read) return base::Fail(read.error());
      text = std::move(*read);
    }
    base::Result<ServerConfigDocument> doc = decodeServerConfigDocument(text);
    if (!doc) return base::Fail(base::Errorf("invalid public storage configuration: {}", path));
    if (d.links) {
      std::string schema_name;
      auto it = doc->find("schema");
      if (it == doc->end() || base::json::Decode(it->second.text, schema_name) || IsNull(it->second) ||
          schema_name != "torvex.public-links/v1") {
        return base::Fail(base::Errorf("unsupported public links configuration schema"));
      }
    }
    auto section_it = doc->find(d.section);
    if (section_it == doc->end() || section_it->second.empty()) continue;
    base::Result<ServerConfigDocument> section = decodeServerConfigDocument(section_it->second.text);
    if (!section) return base::Fail(base::Errorf("invalid {} in {}", d.section, path));

    bool enabled = false;
    if (auto it = section->find("enabled"); it != section->end() && !IsNull(it->second)) {
      if (base::json::Decode(it->second.text, enabled)) {
        return base::Fail(base::Errorf("invalid {}.enabled", d.section));
      }
    }
    if (!enabled) continue;
    std::string current;
    if (auto it = section->find(d.key); it != section->end() && !IsNull(it->second)) {
      if (base::json::Decode(it->second.text, current)) {
        return base::Fail(base::Errorf("invalid {}.{}", d.section, d.key));
      }
    }
    if (!current.empty()) {
      // Cleaning removes a trailing slash, so "/tmp/torvex-public-share-authority/" is recognised
      // too. An empty or absent root skips this test and is moved as well.
      const std::string clean = base::CleanPath(current);
      if (clean != std::string("/var/tmp/") + d.temporary_leaf &&
          clean != std::string("/tmp/") + d.temporary_leaf) {
        continue;  // the operator's own choice
      }
    }
    // The downloads directory is checked this closely only once something has to move, so an
    // update that moves nothing isn't stopped by it.
    if (base::Error err = publicshares::storage::PersistentRoot(root)) return base::Fail(err);
    const std::string parent = base::DirPath(base::CleanPath(root));
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      return base::Fail(base::Errorf("public downloads parent must already exist"));
    }
    std::int64_t required = d.default_required;
    if (auto it = section->find("max_size"); it != section->end()) {
      std::int64_t max_size = -1;
      if (base::json::Decode(it->second.text, max_size) || max_size < 0 ||
          max_size > kMaxStorageSize || (d.links && max_size == 0)) {
        return base::Fail(base::Errorf("invalid {}.{}", d.section, "max_size"));
      }
      // The authority needs twice its limit and the cache just its limit: 7 gives 14 for
      // server.json, 5 gives 5 for public-links.json. A 0 for the authority keeps the default of 2
      // GiB.
      if (max_size > 0) required = d.links ? max_size : 2 * max_size;
    }
    const std::string new_path = base::JoinPath(base::CleanPath(root), d.new_leaf);
    base::Result<std::string> key_text = base::json::EncodeCompact(new_path);
    if (!key_text) return base::Fail(key_text.error());
    (*section)[d.key] = base::json::Raw(std::move(*key_text));
    // Encoding runs from the inside out: new root into the section, section into the document.
    // Members not touched here are carried over from the decoded maps.
    base::Result<std::string> section_text = base::json::EncodeCompact(*section);
    if (!section_text) return base::Fail(section_text.error());
    (*doc)[d.section] = base::json::Raw(std::move(*section_text));
    base::Result<std::string> data = encodeServerConfigDocument(*doc);
    if (!data) return base::Fail(data.error());

    if (merged == nullptr) {
      // Added only after every step for this document has succeeded. The pointer is then taken
      // anew from the vector.
      result.push_back(ConfigMigration{path, "temporary-storage", kStorageLayout, {}, "", {}});
      merged = &result.back();
    }
    merged->Data = std::move(*data);
    // A merged entry keeps the schema names of the first migration; only its data, notes and
    // directories grow.
    merged->Added.push_back(std::string(d.section) + "." + d.key + "=" + new_path);
    merged->Directories.push_back({base::CleanPath(root), new_path, d.owner, required});
  }
  return result;
}

}  // namespace torvex::serverinstall::updater
