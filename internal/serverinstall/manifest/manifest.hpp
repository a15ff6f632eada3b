// The per-platform release manifest: every file of a release with its
// target, ownership, mode and digest, the configuration contracts, the
// targets a release no longer carries and the archive format declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::serverinstall::manifest {

struct File {
  // Payload path in the release repository, relative to the manifest.
  std::string source;
  // Absolute, or a directory variable, "/" and a path.
  std::string target;
  // "binary" for executables; anything else is an ordinary file.
  std::string kind;
  // Octal permission text; empty means the kind's default.
  std::string mode;
  std::string owner;
  std::string group;
  std::string sha256;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("source", &File::source),      Member("target", &File::target),
                      Member("kind", &File::kind, kOmitEmpty), Member("mode", &File::mode, kOmitEmpty),
                      Member("owner", &File::owner),        Member("group", &File::group),
                      Member("sha256", &File::sha256)};
  }
};

struct DefaultChange {
  std::string key;
  std::string old;
  std::string new_;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("key", &DefaultChange::key),
                      Member("old", &DefaultChange::old, kOmitEmpty),
                      Member("new", &DefaultChange::new_, kOmitEmpty)};
  }
};

struct ConfigContract {
  std::string name;
  std::string path;
  std::string example;
  std::vector<std::string> required_keys;
  std::vector<std::string> recommended_keys;
  std::vector<std::string> deprecated_keys;
  std::vector<std::string> removed_keys;
  std::vector<DefaultChange> default_changed;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using C = ConfigContract;
    return std::tuple{Member("name", &C::name),
                      Member("path", &C::path),
                      Member("example", &C::example, kOmitEmpty),
                      Member("required_keys", &C::required_keys, kOmitEmpty),
                      Member("recommended_keys", &C::recommended_keys, kOmitEmpty),
                      Member("deprecated_keys", &C::deprecated_keys, kOmitEmpty),
                      Member("removed_keys", &C::removed_keys, kOmitEmpty),
                      Member("default_changed", &C::default_changed, kOmitEmpty)};
  }
};

struct Orphan {
  std::string target;
  std::string reason;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("target", &Orphan::target),
                      Member("reason", &Orphan::reason, kOmitEmpty)};
  }
};

// The archive protection formats a release speaks, bound to the rest of the
// manifest by `payload_sha256`.
struct ArchiveFormats {
  std::string schema;
  std::string runtime;
  std::string policy;
  std::string admission;
  std::string release_audit;
  std::string payload_sha256;

  static auto json_members() {
    using base::json::Member;
    using A = ArchiveFormats;
    return std::tuple{Member("schema", &A::schema),
                      Member("runtime", &A::runtime),
                      Member("policy", &A::policy),
                      Member("admission", &A::admission),
                      Member("release_audit", &A::release_audit),
                      Member("payload_sha256", &A::payload_sha256)};
  }
};

struct Manifest {
  std::int64_t schema_version = 0;
  std::string release_id;
  std::string platform;
  std::string svn_revision;
  std::string created_at;
  std::uint64_t sequence = 0;
  std::uint64_t security_epoch = 0;
  std::vector<File> files;
  std::vector<ConfigContract> configs;
  std::vector<Orphan> orphans;
  std::optional<ArchiveFormats> archive_formats;

  // The manifest's directory in the release repository, set when it is
  // fetched; never encoded.
  std::string BasePath;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using M = Manifest;
    return std::tuple{Member("schema_version", &M::schema_version),
                      Member("release_id", &M::release_id),
                      Member("platform", &M::platform),
                      Member("svn_revision", &M::svn_revision, kOmitEmpty),
                      Member("created_at", &M::created_at, kOmitEmpty),
                      Member("sequence", &M::sequence),
                      Member("security_epoch", &M::security_epoch),
                      Member("files", &M::files),
                      Member("configs", &M::configs, kOmitEmpty),
                      Member("orphans", &M::orphans, kOmitEmpty),
                      Member("archive_formats", &M::archive_formats, kOmitEmpty)};
  }

  // The repository path of a payload: `source` trimmed and stripped of
  // leading "/", joined below BasePath when both are non-empty.
  [[nodiscard]] std::string SourcePath(std::string_view source) const;

  // Lower-case hex SHA-256 of the manifest without `archive_formats`, in the
  // compact encoding the release tooling signs into `payload_sha256`.
  [[nodiscard]] base::Result<std::string> ArchivePayloadSHA256() const;

  // Success without `archive_formats`; otherwise the declared formats, the
  // payload digest, the platform, canonical targets and the components an
  // archive-capable release must carry, in that order.
  [[nodiscard]] base::Error ValidateArchiveFormats() const;
};

// Decodes and validates a manifest, ending with ValidateArchiveFormats.
// Stored values are kept as written.
base::Result<Manifest> Parse(std::string_view bytes);

}  // namespace torvex::serverinstall::manifest
