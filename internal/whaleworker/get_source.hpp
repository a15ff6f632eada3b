// Reading published files out of a repository for downloads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::whaleworker {

class GetSource {
 public:
  virtual ~GetSource() = default;
  // The generation at a logical path as of `snapshot`, and the revision that
  // published it.
  virtual base::Result<std::pair<vadir::v1::Identity, std::int64_t>> Discover(
      const base::Context& ctx, const std::string& repository_path, const std::string& repo_id,
      const std::string& logical_path, std::int64_t snapshot) const = 0;
  // Writes the file's bytes into the existing `destination`.
  virtual base::Error Materialize(const base::Context& ctx, const std::string& repository_path,
                                  std::int64_t revision, const std::string& destination,
                                  const vadir::v1::Identity& identity) const = 0;
  // Whether `revision` still carries exactly this identity.
  virtual base::Error Quote(const base::Context& ctx, const std::string& repository_path,
                            std::int64_t revision, const vadir::v1::Identity& identity) const = 0;
};

// svnlook against the repository directory, with the worker's environment.
class SVNGetSource final : public GetSource {
 public:
  std::string SVNLook;

  base::Result<std::pair<vadir::v1::Identity, std::int64_t>> Discover(
      const base::Context& ctx, const std::string& repository_path, const std::string& repo_id,
      const std::string& logical_path, std::int64_t snapshot) const override;
  base::Error Materialize(const base::Context& ctx, const std::string& repository_path,
                          std::int64_t revision, const std::string& destination,
                          const vadir::v1::Identity& identity) const override;
  base::Error Quote(const base::Context& ctx, const std::string& repository_path,
                    std::int64_t revision, const vadir::v1::Identity& identity) const override;

 private:
  base::Result<std::string> look(const base::Context& ctx,
                                 const std::vector<std::string>& args) const;
  base::Error ready(const std::string& repository_path, std::int64_t revision) const;
};

}  // namespace torvex::whaleworker
