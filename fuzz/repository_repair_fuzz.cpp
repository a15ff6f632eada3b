// Feeds arbitrary bytes, as a canonical repository record, to the repair
// of a half-written record, and, as a backend creation record, to the
// operator's scan. A repaired record must read back complete and need no
// second repair; a scan report must name a repository by a UUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "fuzz/scratch_dir.hpp"
#include "internal/servertool/backend_records.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace repoworker = torvex::repoworker;

constexpr const char* kRepo = "10000000-aaaa-4bbb-8ccc-000000000001";
// Names the backend record file, and every report of the scan must carry it as its operation id.
constexpr const char* kOperation = "00000001-0000-4000-8000-000000000001";

// The directories are made once, on the first call, and shared by all inputs of the process. The
// lambda's explicit return type keeps this a reference to the scratch path, which is never
// destroyed, rather than to a copy.
const std::string& Root() {
  static const std::string& root = []() -> const std::string& {
    const std::string& dir = torvex::fuzz::scratchDir("repository-repair-fuzz-");
    fs::create_directories(dir + "/wc/admin/repositories");
    fs::create_directories(dir + "/results/backend");
    return dir;
  }();
  return root;
}

void Write(const std::string& path, std::string_view bytes) {
  // Truncation drops the tail of a longer earlier input. The temporary stream closes at the end of
  // this statement, so the bytes are written out before a reader opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void Repair(std::string_view input) {
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = Root() + "/wc";
  const std::string path = publisher.ServiceWC + "/admin/repositories/" + kRepo + ".json";
  Write(path, input);
  auto healed = publisher.CompleteCanonicalRecord(kRepo, "svn+ssh://host/repos/");
  // Refusing the input is a valid outcome; only a reported success is held to the checks below.
  if (!healed) return;
  torvex::base::Result<repoworker::repositoryRecord> record =
      repoworker::readRepositoryRecord(path, torvex::base::Error::New("invalid"));
  // Reads the file back from disk instead of relying on the returned value. The id must be kRepo
  // whatever id the input carried.
  if (!record || record->schema != repoworker::kRepositoryRecordSchema ||
      record->repo_id != kRepo || record->url.empty() || record->created_at.is_zero()) {
    std::abort();
  }
  // An empty second member means that nothing was left to repair.
  auto again = publisher.CompleteCanonicalRecord(kRepo, "svn+ssh://host/repos/");
  if (!again || !again->second.empty()) std::abort();
}

void Scan(std::string_view input) {
  Write(Root() + "/results/backend/" + kOperation + ".json", input);
  auto reports = torvex::servertool::scanBackendRecords(
      torvex::base::Background(), Root() + "/results", "", Root() + "/wc", "/usr/bin/false", "",
      torvex::base::Clock::SystemNow());
  if (!reports) return;
  // An empty list passes.
  for (const auto& report : *reports) {
    if (!torvex::base::ParseUuid(report.repo_id) || report.operation_id != kOperation) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Runs first, so the scan gets a working copy that already holds this input's canonical record,
  // repaired or as written.
  Repair(input);
  Scan(input);
  return 0;
}
