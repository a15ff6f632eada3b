/*
 * Compresses bytes with zlib and hands the output to a Writer in blocks of at most 64 KiB. write
 * and close both go through deflateSome, and the first failure is kept in err_ and returned by
 * later calls. close has to be called to get a complete stream, since the destructor only frees
 * the zlib state.
 */
#include "internal/svnrotate/gzip.hpp"

#include <vector>

namespace torvex::svnrotate {

gzipWriter::gzipWriter(Writer out) : out_(std::move(out)) {
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
      Z_OK) {
    open_ = true;
  } else {
    err_ = base::Error::New("gzip: cannot initialise deflate");
  }
}

gzipWriter::~gzipWriter() {
  if (open_) deflateEnd(&z_);
}

base::Error gzipWriter::deflateSome(int flush) {
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(buf.size());
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return base::Error::New("gzip: deflate failed");
    const std::size_t produced = buf.size() - z_.avail_out;
    if (produced > 0) {
      if (base::Error err =
              out_({reinterpret_cast<const char*>(buf.data()), produced})) {
        return err;
      }
    }
    // Without a flush, space left in the buffer means the input is used up; when finishing, only
    // Z_STREAM_END will do. For 100,000 pending output bytes the first round fills all 65,536, and
    // the second writes 34,464 and stops.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return {};
  }
}

base::Error gzipWriter::write(std::string_view bytes) {
  if (err_) return err_;
  if (!open_) return base::Error::New("gzip: write after close");
  while (!bytes.empty()) {
    // avail_in is narrower than size_t on 64-bit systems, so 2.5 GiB of input goes in as 1, 1 and
    // 0.5 GiB.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(chunk);
    if (base::Error err = deflateSome(Z_NO_FLUSH)) {
      err_ = err;
      return err;
    }
    bytes.remove_prefix(chunk);
  }
  return {};
}

base::Error gzipWriter::close() {
  if (!open_) return err_;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  // After an earlier failure the stream is not finished, but its state is still freed. A second
  // close returns the stored error.
  base::Error err = err_ ? err_ : deflateSome(Z_FINISH);
  deflateEnd(&z_);
  open_ = false;
  if (err && !err_) err_ = err;
  return err;
}

}  // namespace torvex::svnrotate
