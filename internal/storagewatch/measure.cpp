/*
 * Finds out how full the file systems behind a list of labelled paths are. Prepare turns
 * configured paths into existing ones without links; Collect asks the reader for the device of
 * each path and samples a device once, gathering the labels of the paths that share it. Both stop
 * at the first failure and return no partial list.
 */
#include "internal/storagewatch/measure.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/path.hpp"

namespace torvex::storagewatch {

namespace {

base::Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return base::Fail(base::SystemError("realpath " + path, errno));
  return std::string(resolved.get());
}

}  // namespace

base::Result<std::vector<Path>> Prepare(const std::vector<Path>& paths) {
  std::vector<Path> out;
  out.reserve(paths.size());
  for (const Path& entry : paths) {
    if (!base::IsAbsolute(entry.path) || entry.label.empty()) {
      return base::Fail(base::Error::New("capacity paths must be labelled and absolute"));
    }
    // A configured path that does not exist yet is measured through its
    // nearest existing ancestor.
    std::string candidate = base::CleanPath(entry.path);
    for (;;) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) break;
      const int err = errno;
      // Only a missing entry leads to the parent: with just /srv present, /srv/a/b is tried, then
      // /srv/a, then /srv. Other errors end the search, and so does "/", which has no parent to
      // try.
      if (err != ENOENT || candidate == "/") {
        return base::Fail(base::Wrapf(base::SystemError("stat " + candidate, err),
                                      "capacity {}: {}", entry.label));
      }
      candidate = base::DirPath(candidate);
    }
    base::Result<std::string> resolved = RealPath(candidate);
    if (!resolved) return base::Fail(resolved.error());
    out.push_back({entry.label, *resolved});
  }
  return out;
}

base::Result<std::vector<Volume>> Collect(const base::Context& ctx, const std::vector<Path>& paths,
                                          const Reader& reader) {
  if (paths.empty()) return base::Fail(base::Error::New("no capacity paths"));
  // The map's key order gives the volumes their ascending device order.
  std::map<std::uint64_t, Volume> volumes;
  for (const Path& entry : paths) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    base::Result<std::uint64_t> device = reader.Device(entry.path);
    if (!device) return base::Fail(base::Wrapf(device.error(), "capacity {}: {}", entry.label));
    auto found = volumes.find(*device);
    // A later path on a known device adds only its label; its own counters are not read.
    if (found == volumes.end()) {
      base::Result<storagewatch::Sample> sample = reader.Sample(entry.path);
      if (!sample) return base::Fail(base::Wrapf(sample.error(), "capacity {}: {}", entry.label));
      if (!sample->sound()) {
        return base::Fail(base::Errorf("capacity {}: invalid filesystem counters", entry.label));
      }
      found = volumes.emplace(*device, Volume{*device, {}, *sample}).first;
    }
    found->second.Labels.push_back(entry.label);
  }
  std::vector<Volume> out;
  out.reserve(volumes.size());
  for (auto& [device, volume] : volumes) {
    std::sort(volume.Labels.begin(), volume.Labels.end());
    out.push_back(std::move(volume));
  }
  return out;
}

}  // namespace torvex::storagewatch
