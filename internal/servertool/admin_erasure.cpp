// erasure complete: the operator declares a realm removal's data erasure
// finished; the completion notice is queued and the mail step sends it.
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "pkg/repoworker/data_erasure.hpp"

namespace torvex::servertool {

namespace {

struct erasureResult {
  std::optional<base::Time> completed_at{};
  std::string operation_id{};
  std::string schema = "torvex.admin-erasure-result/v1";
  std::string state{};

  static auto json_members() {
    using base::json::Member;
    using R = erasureResult;
    return std::tuple{Member("completed_at", &R::completed_at),
                      Member("operation_id", &R::operation_id), Member("schema", &R::schema),
                      Member("state", &R::state)};
  }
};

}  // namespace

// The route hands over raw arguments, so they are parsed again here to get at the values. A
// mismatch returns the usage status without printing the synopsis.
int runAdminErasureComplete(std::string_view config_path, const std::vector<std::string>& args,
                            std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"erasure complete"};
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, "erasure complete");
  // The order of the tests matters: parse fills the storage that values points to, so the
  // operation id can be read only after it.
  if (flags.parse(args) || !flags.args().empty() || values.text["operation-id"]->empty()) {
    return base::kExitUsage;  // the route checked these before admission
  }
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminErasureCompleteAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  const repoworker::DataErasureStore store{
      base::JoinPath(opened->Config.Repositories.ResultsRoot, "data-erasure"), nullptr};
  // The completion must be recorded before the mail step below runs; a failure here ends the
  // command with no mail step.
  base::Result<repoworker::DataErasureRecord> record =
      store.Complete(*values.text["operation-id"], *values.boolean["partially-retained"]);
  if (!record) return adminFail(err, "torvex-admin", record.error(), base::kExitSoftware);
  // Nothing from the mail step is examined: the completion is already recorded, and the result is
  // written whatever became of the mail.
  runAdminMailStep(*opened->Store, opened->Config, err, "torvex-admin erasure complete");
  // Designated initialisers must follow the declaration order of the fields; schema is left out
  // and keeps its default.
  return writeAdminResult(out, erasureResult{.completed_at = record->completed_at,
                                             .operation_id = record->operation_id,
                                             .state = record->state});
}

}  // namespace torvex::servertool
