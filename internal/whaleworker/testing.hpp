// Fakes shared by the service tests of this package.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/hash.hpp"
#include "internal/whaleworker/authority.hpp"
#include "internal/whaleworker/errors.hpp"
#include "pkg/repoworker/capacity.hpp"

namespace torvex::whaleworker::testing {

// Grants what `access` maps each repository to ("" refuses).
class FakeAuthority final : public Authority {
 public:
  base::Result<RepositoryAccess> ResolveVadir(const base::Context&, std::string_view,
                                              std::string_view repo_id) const override {
    auto it = access.find(std::string(repo_id));
    if (it == access.end() || it->second.empty()) return base::Fail(ErrAccessDenied);
    return RepositoryAccess{repository_path, it->second};
  }
  std::map<std::string, std::string> access;
  std::string repository_path = "/srv/repos/x";
};

class FakeCapacity final : public repoworker::CapacityChecker {
 public:
  base::Result<repoworker::SpaceCheck> Check(const base::Context&,
                                             std::int64_t content) const override {
    return repoworker::SpaceCheck{available, repoworker::RequiredBytes(content)};
  }
  std::int64_t available = std::int64_t{1} << 40;
};

// A file whose bytes name their own offset, so that a misplaced window shows.
inline std::string OffsetBytes(std::int64_t size) {
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) {
    out.push_back(static_cast<char>((i * 131 + (i >> 8) * 7 + 1) & 0xff));
  }
  return out;
}

inline std::string Sha256Of(const std::string& bytes) { return base::Sha256Hex(bytes); }

}  // namespace torvex::whaleworker::testing
