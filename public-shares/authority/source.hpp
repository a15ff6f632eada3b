// How the share resolver reads repository content: the youngest revision,
// a revision's date, the files below a directory with their sizes, and one
// file's bytes. Repositories are named by their id only.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::authority {

// One listed file.
struct TreeObject {
  std::string RepoPath;     // from the repository root, no leading "/"
  std::string DisplayName;  // below the source root; the whole path for "."
  std::optional<std::int64_t> Size;

  friend bool operator==(const TreeObject&, const TreeObject&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const TreeObject& object);

// A directory's listing: the files to serve, and the paths below the
// directory that the repository holds but the repository path rule refuses
// (a backslash, white space at either end). Those are left out, never
// served; they are named so that the owner can find them.
struct TreeListing {
  std::vector<TreeObject> Files;
  std::vector<std::string> Refused;

  friend bool operator==(const TreeListing&, const TreeListing&) = default;
};

class Source {
 public:
  virtual ~Source() = default;
  // Writes the file's bytes at `revision` into `sink` as they come.
  virtual base::Error Cat(const base::Context& ctx, const std::string& repo_id,
                          const std::string& repo_path, std::int64_t revision,
                          const base::ByteSink& sink) const = 0;
  // The youngest revision; 0 for an empty repository.
  virtual base::Result<std::int64_t> Head(const base::Context& ctx,
                                          const std::string& repo_id) const = 0;
};

class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // Every file below `source_root` ("." for the repository root) at
  // `revision`, with its size, in the order the repository lists them.
  virtual base::Result<TreeListing> Tree(const base::Context& ctx, const std::string& repo_id,
                                         const std::string& source_root,
                                         std::int64_t revision) const = 0;
};

class DateSource {
 public:
  virtual ~DateSource() = default;
  // The revision's commit time.
  virtual base::Result<base::Time> RevisionDate(const base::Context& ctx,
                                                const std::string& repo_id,
                                                std::int64_t revision) const = 0;
};

// The three faces together, as the resolver uses a source.
class ContentSource : public Source, public TreeSource, public DateSource {};

}  // namespace torvex::publicshares::authority
