// Whole-file reads and writes for tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base::testing {

// A private directory below $TMPDIR (or /tmp), removed with all it holds
// when the object goes, so that a test's failures leave nothing behind.
// When it cannot be made, error() says why and path() names a directory
// that does not exist.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "torvex-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const Error& error() const { return error_; }
  // `path()/name`.
  [[nodiscard]] std::string operator/(std::string_view name) const;

 private:
  std::string path_;
  Error error_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// The source tree: TORVEX_SOURCE_DIR when set (ctest sets it), else the tree
// the test was built from, so that a test binary also runs by hand.
std::string SourceDir();

// Replaces the file's content with `text` and sets `mode` explicitly.
// Returns false on any failure.
bool WriteText(const std::string& path, std::string_view text, mode_t mode = 0600);

// Writes `text` into the FIFO at `path` as soon as a reader has it open,
// waiting at most `bound` for one: a process that announced it is about to
// read may not have opened it yet. False when none did in time.
bool WriteToFifo(const std::string& path, std::string_view text,
                 std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace torvex::base::testing
