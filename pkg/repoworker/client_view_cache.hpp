// The client views as a run of projections leaves them: each view, and the
// listing of their directory, is read once; a view is read again after it
// was written. Only for a caller that holds the service working copy lock,
// so that nothing but the projections writes the views meanwhile, and that
// forgets each view before writing it. Failures are never kept.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "pkg/clientview/view.hpp"

namespace torvex::repoworker {

class ClientViewCache {
 public:
  // clientview::Load of `path`.
  base::Result<std::shared_ptr<const clientview::View>> Load(const std::string& path);
  // base::ReadDir of `dir`.
  base::Result<std::shared_ptr<const std::vector<base::DirEntry>>> ReadDir(const std::string& dir);
  // The next Load of `path` reads the file.
  void Forget(const std::string& path) { views_.erase(path); }

 private:
  std::map<std::string, std::shared_ptr<const clientview::View>> views_;
  std::map<std::string, std::shared_ptr<const std::vector<base::DirEntry>>> dirs_;
};

}  // namespace torvex::repoworker
