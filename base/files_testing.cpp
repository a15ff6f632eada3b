/*
 * Implements the file helpers that tests use: a temporary directory that removes itself,
 * whole-file text reads and writes, the source tree lookup and a bounded write into a FIFO.
 * Failures come back as an error(), an empty string or false, so the calling test decides how to
 * report them.
 */
#include "base/files_testing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/files.hpp"

namespace torvex::base::testing {

TempDir::TempDir(std::string_view prefix) {
  Result<std::string> dir = MakeTempDir(prefix);
  if (dir) {
    path_ = *std::move(dir);
  } else {
    error_ = dir.error();
    // A non-empty path, so that joining a name to it cannot yield a path directly below the root.
    path_ = "/nonexistent/torvex-test-temp";
  }
}

TempDir::~TempDir() {
  // Nothing was created, so there is nothing to remove.
  if (error_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // If the open failed, the first iterator already equals the end and the string is empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SourceDir() {
  const char* dir = std::getenv("TORVEX_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(TORVEX_BUILT_SOURCE_DIR);
}

bool WriteText(const std::string& path, std::string_view text, mode_t mode) {
  {
    // The inner block closes the stream before the mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out write errors that the destructor would swallow.
    if (!out.flush()) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

bool WriteToFifo(const std::string& path, std::string_view text, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A non-blocking open for writing fails with ENXIO while no reader has the FIFO open. A
    // blocking one would wait past the bound.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // The text goes out in a single write, and a partial one counts as failure.
      const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return wrote;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace torvex::base::testing
