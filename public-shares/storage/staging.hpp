// The authority's download staging files: created in the staging root,
// swept when no download uses them any more.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "public-shares/storage/sweep_result.hpp"

namespace torvex::publicshares::storage {

inline constexpr char kStagingPrefix[] = ".public-share-leaf-";

struct StagedFile {
  base::Fd file;
  std::string name;  // base name in the staging root
  // Ends the file's use, so that the next sweep removes it; neither closes
  // nor removes the file. Only the first call counts.
  std::function<void()> release;
};

class Staging {
 public:
  std::string Root;  // absolute
  base::RandomSource random = base::RandomBytes;

  // A new ".public-share-leaf-<digits>.tmp", mode 0600, counted as in use
  // until released. The Staging must outlive the release function.
  base::Result<StagedFile> Create();

  // Removes every staging file not in use, whatever its age (`now` is not
  // used); files in use count as active. Other names are left alone.
  SweepOutcome Sweep(const base::Context& ctx, base::Time now);

 private:
  std::mutex mu_;  // guards in_use_; held by Sweep for its whole run
  std::set<std::string> in_use_;
};

}  // namespace torvex::publicshares::storage
