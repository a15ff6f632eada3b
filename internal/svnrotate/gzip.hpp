// A gzip stream (default compression) written through a Writer as it is
// fed, so that a dump is compressed while it streams.
#pragma once

#include <zlib.h>

#include <string_view>

#include "base/error.hpp"
#include "internal/svnrotate/files.hpp"

namespace torvex::svnrotate {

class gzipWriter {
 public:
  explicit gzipWriter(Writer out);
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;
  ~gzipWriter();

  base::Error write(std::string_view bytes);
  // Ends the stream; the first failure of the stream is returned. Further
  // writes fail.
  base::Error close();

 private:
  base::Error deflateSome(int flush);

  Writer out_;
  z_stream z_{};
  bool open_ = false;
  base::Error err_;
};

}  // namespace torvex::svnrotate
