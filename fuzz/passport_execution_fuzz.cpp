// Feeds arbitrary acquisition records and lock comments to the readers the
// pre-lock admission and the maintenance pass rely on: an accepted record
// keeps the executor rules and writes back as a record that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/repoworker/passport_executions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::Result<passport::Metadata> m = repoworker::executionMetadata(text)) {
    fuzz::check(!m->acquisition_id.empty(), "an acquisition comment names its acquisition");
    fuzz::check(passport::CanonicalComment(*m) == text, "an acquisition comment is canonical");
  }
  base::Result<repoworker::passportExecution> r = repoworker::parseExecution(text);
  if (!r) return 0;
  fuzz::check(r->executor_pid >= 0 && r->executor_pid != 1, "executor is never init");
  fuzz::check(r->state != "started" || r->executor_pid >= 2, "a started record has its executor");
  base::Result<std::string> again = base::json::EncodeIndented(*r);
  fuzz::check(static_cast<bool>(again), "an accepted record encodes");
  base::Result<repoworker::passportExecution> back = repoworker::parseExecution(*again);
  fuzz::check(static_cast<bool>(back), "an accepted record reads back");
  fuzz::check(back->state == r->state && back->comment == r->comment &&
                  back->observed_token == r->observed_token,
              "an accepted record reads back the same");
  return 0;
}
