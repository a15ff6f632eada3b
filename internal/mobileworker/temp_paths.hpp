// Private files and directories of one request, made exclusively with a
// random name and removed, contents and all, when the request returns.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::mobileworker {

// TMPDIR, or /tmp when it is unset.
std::string tempRoot();

// A new directory `<parent>/<prefix><random>` (mode 0700; `parent` empty:
// tempRoot()), removed with everything in it on destruction.
class TempDir {
 public:
  static base::Result<TempDir> Make(std::string_view prefix, const std::string& parent = "");
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A new regular file `<dir>/<prefix><random hex><suffix>` opened for
// writing (O_EXCL, never through a link, mode 0600), unlinked on
// destruction unless kept.
class TempFile {
 public:
  static base::Result<TempFile> Make(const std::string& dir, std::string_view prefix,
                                     std::string_view suffix = "");
  // A file the caller made, removed like one made here.
  static TempFile Adopt(std::string path, base::Fd fd) {
    return TempFile(std::move(path), std::move(fd));
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] base::Fd& fd() { return fd_; }
  // The file outlives this (closed).
  void keep() {
    (void)fd_.close();
    path_.clear();
  }

 private:
  TempFile(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::Fd fd_;
};

}  // namespace torvex::mobileworker
