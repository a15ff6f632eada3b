// Feeds arbitrary bytes to the maintenance status reader that
// CheckMaintenance uses on a status file written by another process. A
// status that reads must write as the one line the maintenance loop stores,
// and that line must read back to the same status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "public-shares/storage/maintenance_status.hpp"

namespace {

namespace storage = torvex::publicshares::storage;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "maintenance_status_fuzz: %s\n", what);
    std::abort();
  }
}

bool Same(const storage::MaintenanceStatus& a, const storage::MaintenanceStatus& b) {
  return a.schema == b.schema && a.state == b.state && a.started_at == b.started_at &&
         a.finished_at == b.finished_at && a.last_success == b.last_success &&
         a.Entries == b.Entries && a.Files == b.Files && a.Bytes == b.Bytes &&
         a.Active == b.Active && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [status, err] = storage::DecodeMaintenanceStatus(bytes);
  if (err) return 0;
  torvex::base::Result<std::string> line = torvex::base::json::EncodeCompact(status);
  Check(line.has_value(), "a status that reads does not write");
  Check(line->find('\n') == std::string::npos, "a written status is not one line");
  auto [again, again_err] = storage::DecodeMaintenanceStatus(*line + "\n");
  Check(again_err.ok(), "a written status does not read back");
  Check(Same(status, again), "a written status reads back differently");
  return 0;
}
