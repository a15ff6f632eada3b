// Shares in a real repository for the built authority, made as the worker
// makes them: realm "kasia", one repository holding the files of one
// commit, and open or password shares of its root or of a folder.
#pragma once

#include <string>
#include <vector>

namespace torvex::e2e {

struct RepositoryShare {
  std::string channel_id;
  std::string slug;
  std::string password_verifier;  // empty: an open share
  std::string source_root = ".";
};

struct RepositoryFile {
  std::string path;  // folders on the way are made
  std::string bytes;
};

// Run as LinksSettings::publish does, on the fixture directory `dir`.
void PublishRepository(const std::string& dir, const std::vector<RepositoryFile>& files,
                       const std::vector<RepositoryShare>& shares);
// The same with one file.
void PublishRepository(const std::string& dir, const std::string& path, const std::string& bytes,
                       const std::vector<RepositoryShare>& shares);

}  // namespace torvex::e2e
