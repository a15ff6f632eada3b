// A private temporary directory per test, removed afterwards.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"

namespace torvex::publicshares::storage::testing {

class TempRoot {
 public:
  TempRoot() {
    base::Result<std::string> dir = base::MakeTempDir("storage-");
    if (dir) path_ = *dir;
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace torvex::publicshares::storage::testing
