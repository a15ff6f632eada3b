// A repository's change history as `svn log --xml --verbose` reports it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvex::pathownership {

struct Change {
  std::string Path;  // absolute repository path
  std::string Action;  // "A", "M", "D" or "R"
  std::string Kind;  // "file" or "dir"
  std::string CopyFrom;  // empty unless the change is a copy
  std::int64_t CopyRevision = 0;
};

struct Revision {
  std::int64_t Number = 0;
  std::string Author;
  std::vector<Change> Changes;
};

}  // namespace torvex::pathownership
