// The admission every installer action runs under: the storage write gate
// held exclusively, and a refusal when the server carries archive
// protection or an installation stop.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvex::serverinstall::updater {

// "archive protection requires a coordinated server upgrade; this installer
// cannot replace or restore this installation"
extern const base::Error ErrArchiveMaintenance;

// The server configuration members the admission reads.
struct ArchiveActivation {
  std::string Root;
  std::string ServiceWC;
};
struct ArchiveRepositories {
  std::string Root;
};
struct archiveInstallPaths {
  ArchiveActivation Activation;
  ArchiveRepositories Repositories;

  // Installation stop, archive admission directory, canonical repository
  // records and repository hooks, in that order.
  [[nodiscard]] base::Error check() const;
  // Every non-empty member absolute and not "/" once cleaned.
  [[nodiscard]] bool dedicated() const;

  friend bool operator==(const archiveInstallPaths&, const archiveInstallPaths&);
};

// The text of a small JSON object file: a regular file of at most 1 MiB,
// never through a link, opened without blocking and checked to be the
// file examined. A failed lstat is returned unchanged.
base::Result<std::string> readArchiveInstallText(const std::string& path);
base::Result<archiveInstallPaths> readArchiveInstallPaths(const std::string& path);

// Test seam: called between the lstat and the open of a metadata file.
inline std::function<void(const std::string&)> archiveMetadataHook;

}  // namespace torvex::serverinstall::updater
