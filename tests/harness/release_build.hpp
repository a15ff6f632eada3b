// The build published as releases: the built programs, the PAM module and
// svnmucc under releases/<id>/linux-amd64/, with the sshd fragment and the
// capacity alert example of dist/, a manifest naming their targets, modes,
// owners and SHA-256s, and channel and manifest signed by signify-openbsd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tests/harness/release_repository.hpp"

namespace torvex::e2e {

struct ReleaseFile {
  std::string source;
  std::string target;
  std::string kind;
  std::string mode;
  std::string owner = "root";
  std::string group = "root";
  std::string content;
};

struct ReleaseSpec {
  std::string id;
  std::uint64_t sequence = 0;
  std::vector<ReleaseFile> files;
  std::vector<std::string> orphans;
};

// The sshd fragment the release ships (dist/sshd/torvex.conf) with `extra`
// appended.
base::Result<std::string> SshdFragment(const std::string& extra = "");

// The programs of the build (path on disk, target file name) as binaries
// below {sbin_dir} or {libexec_dir}/torvex, the fragment and the capacity
// alert example. `owner_group` owns the libexec programs' group.
struct BuildProgram {
  std::string path;
  std::string target;
  std::string mode = "0755";
  std::string group = "root";
};
base::Result<std::vector<ReleaseFile>> BuildFiles(const std::vector<BuildProgram>& programs,
                                                  const std::string& fragment_extra = "");

// Commits the payload and the signed manifest, and with `channel` the
// signed stable channel naming it.
base::Error PublishRelease(ReleaseRepository& repo, const SignifyKeyFiles& key,
                           const ReleaseSpec& spec, bool channel);

}  // namespace torvex::e2e
