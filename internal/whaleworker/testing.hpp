// Fakes shared by the service tests of this package.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/hash.hpp"
#include "internal/whaleworker/authority.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/get_source.hpp"
#include "internal/whaleworker/publisher.hpp"
#include <fstream>
#include "pkg/repoworker/capacity.hpp"

namespace torvex::whaleworker::testing {

// Grants what `access` maps each repository to ("" refuses).
class FakeAuthority final : public Authority {
 public:
  base::Result<RepositoryAccess> ResolveVadir(const base::Context&, std::string_view,
                                              std::string_view repo_id) const override {
    // A repository that is absent and one mapped to the empty string fail alike with
    // ErrAccessDenied, so a test can refuse access without erasing the entry.
    auto it = access.find(std::string(repo_id));
    if (it == access.end() || it->second.empty()) return base::Fail(ErrAccessDenied);
    // Each granted repository gets the same path; only the access string differs between entries.
    return RepositoryAccess{repository_path, it->second};
  }
  std::map<std::string, std::string> access;
  std::string repository_path = "/srv/repos/x";
};

class FakeCapacity final : public repoworker::CapacityChecker {
 public:
  base::Result<repoworker::SpaceCheck> Check(const base::Context&,
                                             std::int64_t content) const override {
    // Reports the two figures side by side without comparing them, so a shortage is not an error
    // here: the caller has to see that `available` is below the required bytes.
    return repoworker::SpaceCheck{available, repoworker::RequiredBytes(content)};
  }
  // 2^40 bytes, 1 TiB, so that tests run short of space only when they lower it.
  std::int64_t available = std::int64_t{1} << 40;
};

// Publishes at revision 5 over a base of 4 (or fails when told).
class FakePublisher final : public Publisher {
 public:
  base::Result<std::int64_t> PublishVadir(const base::Context&, Record& record,
                                          const Journal& journal, const std::string&,
                                          const std::string& payload) override {
    // Counted before anything can fail, so refused attempts show in the count too.
    ++publishes;
    last_payload = payload;
    // Only the first attempt on a record sets and saves the base. A retry with the same record
    // finds it known and leaves both the record and the journal alone.
    if (!record.CommitBaseKnown) {
      record.CommitBaseKnown = true;
      record.CommitBaseRevision = 4;
      if (base::Error err = journal.Save(record)) return base::Fail(err);
    }
    // Comes after the save, so a refused publish still leaves the base revision in the journal, as
    // a retry would find it.
    if (fail) return base::Fail(base::Error::New("svnmucc Vadir put: refused"));
    return std::int64_t{5};
  }
  base::Result<std::int64_t> FindPublished(const base::Context&, const Record&,
                                           const std::string&) override {
    ++finds;
    return found;
  }
  int publishes = 0;
  int finds = 0;
  bool fail = false;
  std::int64_t found = 0;
  std::string last_payload;
};

// Serves `bytes` as the file of `identity`.
class FakeSource final : public GetSource {
 public:
  base::Result<std::pair<vadir::v1::Identity, std::int64_t>> Discover(
      const base::Context&, const std::string&, const std::string&, const std::string&,
      std::int64_t) const override {
    return std::pair{identity, std::int64_t{3}};
  }
  base::Error Materialize(const base::Context&, const std::string&, std::int64_t,
                          const std::string& destination, const vadir::v1::Identity&) const override {
    ++materialized;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the caller opens the destination.
    std::ofstream(destination, std::ios::binary | std::ios::trunc) << bytes;
    return {};
  }
  base::Error Quote(const base::Context&, const std::string&, std::int64_t,
                    const vadir::v1::Identity& id) const override {
    // Compares identities only; the revision passed in plays no part.
    return id == identity ? base::Error() : base::Error::New("Vadir generation does not match revision");
  }
  vadir::v1::Identity identity;
  std::string bytes;
  // Mutable because the overridden method is const but still has to count its calls.
  mutable int materialized = 0;
};

// A file whose bytes name their own offset, so that a misplaced window shows.
inline std::string OffsetBytes(std::int64_t size) {
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) {
    // The middle term shifts the pattern in each block of 256 bytes, which would otherwise repeat
    // exactly: offset 0 gives 1, offset 1 gives 132, and offset 256 gives 8 instead of 1 again.
    out.push_back(static_cast<char>((i * 131 + (i >> 8) * 7 + 1) & 0xff));
  }
  return out;
}

inline std::string Sha256Of(const std::string& bytes) { return base::Sha256Hex(bytes); }

}  // namespace torvex::whaleworker::testing
