// Retiring the markers of writers that completed but could not remove them,
// and the record of the last retirement.
#pragma once

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::storagewatch {

// One retired marker. The file identity is kept in memory only, to see that
// the marker removed is the one checked.
struct entry {
  std::string name;
  std::string sha256;
  dev_t device = 0;
  ino_t inode = 0;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("name", &entry::name), Member("sha256", &entry::sha256)};
  }
};

// state-observation/.writer-retirement.json; written, never read.
struct writerRetirement {
  std::string schema;
  base::Time at;
  std::string epoch;
  std::vector<entry> retiring;  // ascending byte order of name

  static auto json_members() {
    using base::json::Member;
    using W = writerRetirement;
    return std::tuple{Member("schema", &W::schema), Member("at", &W::at),
                      Member("epoch", &W::epoch), Member("retiring", &W::retiring)};
  }
};

struct CompletedWriter {
  struct stat file {};  // of the opened marker
  std::string sha256;   // of its 156 bytes
};

// A completed marker at `path` in the directory described by `directory`:
// named "writer-...", a private regular file of 156 bytes with one link and
// the directory's owner, a well-formed id and the right acknowledgement.
// Anything else is ErrUnfinishedWriter; system failures are returned as
// they are.
base::Result<CompletedWriter> readCompletedWriter(const std::string& path,
                                                  const struct stat& directory);

}  // namespace torvex::storagewatch
