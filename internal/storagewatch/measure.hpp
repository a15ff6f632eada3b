// Measuring the file systems that hold server state: labelled paths, their
// resolution to existing directories, and one sample per file system.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::storagewatch {

// A path to measure and the name that stands for it in incident texts.
struct Path {
  std::string label;
  std::string path;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("label", &Path::label), Member("path", &Path::path)};
  }
  friend bool operator==(const Path&, const Path&) = default;
};

// Each path cleaned and resolved to its nearest existing ancestor with
// every symbolic link resolved; same length, order and labels.
base::Result<std::vector<Path>> Prepare(const std::vector<Path>& paths);

// The counters of one file system.
struct Sample {
  std::uint64_t Total = 0;      // bytes
  std::uint64_t Available = 0;  // bytes available to unprivileged writers
  std::uint64_t Files = 0;      // inodes; 0 when the file system reports none
  std::uint64_t FreeFiles = 0;

  // Total > 0, Available <= Total, FreeFiles <= Files.
  [[nodiscard]] bool sound() const { return Total > 0 && Available <= Total && FreeFiles <= Files; }

  static auto json_members() {
    using base::json::Member;
    using S = Sample;
    return std::tuple{Member("Total", &S::Total), Member("Available", &S::Available),
                      Member("Files", &S::Files), Member("FreeFiles", &S::FreeFiles)};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual base::Result<std::uint64_t> Device(const std::string& path) const = 0;
  [[nodiscard]] virtual base::Result<storagewatch::Sample> Sample(
      const std::string& path) const = 0;
};

// The running system: stat(2) for the device, statfs(2) for the counters.
class Native final : public Reader {
 public:
  [[nodiscard]] base::Result<std::uint64_t> Device(const std::string& path) const override;
  [[nodiscard]] base::Result<storagewatch::Sample> Sample(const std::string& path) const override;
};

// One measured file system with the labels of every path on it.
struct Volume {
  std::uint64_t Device = 0;
  std::vector<std::string> Labels;  // sorted, repeats kept
  storagewatch::Sample Sample;

  static auto json_members() {
    using base::json::Member;
    using V = Volume;
    return std::tuple{Member("Device", &V::Device), Member("Labels", &V::Labels),
                      Member("Sample", &V::Sample)};
  }
  friend bool operator==(const Volume&, const Volume&) = default;
};

// One volume per device, in ascending device order, sampled through the
// first path on it.
base::Result<std::vector<Volume>> Collect(const base::Context& ctx, const std::vector<Path>& paths,
                                          const Reader& reader);

}  // namespace torvex::storagewatch
