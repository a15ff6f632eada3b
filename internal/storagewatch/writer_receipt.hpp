// What a running writer keeps of its marker.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::storagewatch {

struct writerReceipt {
  base::Fd file;          // the marker, open until the writer finishes
  std::string path;       // <root>/capacity-active-writers/writer-<random>
  std::string pending;    // the 156 bytes written into the marker
  struct stat parent {};  // capacity-active-writers/ right after the marker was made

  // Writes the acknowledgement over the hyphens of the marker, once the
  // marker is found unchanged: same bytes, one link, private, owned like its
  // directory. Otherwise ErrUnfinishedWriter.
  base::Error acknowledge() const;
};

}  // namespace torvex::storagewatch
