// The configured server display name carried into every active client's
// view, a version 1 view upgraded on the way.
#include <fcntl.h>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/service_files.hpp"

namespace torvex::activation {

namespace {

constexpr std::size_t kMaxViewRead = 1 << 20;
constexpr std::string_view kViewSchemaV1 = "torvex.client-view/v1";

}  // namespace

// Reads one view and returns it already carrying the wanted schema and name, together with a flag
// telling whether the stored file differs. Nothing is written here, and the generation is left for
// the caller to raise.
base::Result<std::pair<bool, clientview::View>> loadViewForServerDisplayNameUpgrade(
    const std::string& view_path, std::string_view display_name) {
  base::Result<base::Fd> fd = base::OpenFile(view_path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxViewRead);
  if (!text) return base::Fail(text.error());
  clientview::View view;
  base::Result<std::size_t> end = base::json::DecodeFirst(*text, view, base::json::Mode::kStrict);
  if (!end) return base::Fail(base::Wrapf(end.error(), "decode client view: {}"));
  // The decoder stops after the first JSON value and reports where. A final newline after it
  // passes, while a second object such as {"schema":...} {} is refused.
  if (!base::TrimSpace(std::string_view(*text).substr(*end)).empty()) {
    return base::Fail(base::Error::New("client view contains trailing data"));
  }
  if (view.schema != clientview::kSchema && view.schema != kViewSchemaV1) {
    return base::Fail(base::Error::New("unsupported client view schema " + base::quote(view.schema)));
  }
  // This must be worked out before the two assignments below, which erase the difference. A
  // version 1 view counts as changed even when its name is already right.
  const bool changed =
      view.schema != clientview::kSchema || view.server_display_name != display_name;
  view.schema = std::string(clientview::kSchema);
  view.server_display_name = std::string(display_name);
  return std::pair{changed, std::move(view)};
}

// Works in two stages: it rewrites the differing views in the working copy, then commits them in
// one revision. The paths written so far are remembered, so that a later failure can undo them and
// no client is left renamed only on disk.
base::Result<int> Manager::ReconcileServerDisplayName(const base::Context& ctx) const {
  int updated = 0;
  // The working copy guard is taken first and the store lock inside it. Code that needs both has
  // to keep this order, or two processes could each wait for the lock the other holds.
  base::Error err = withServiceWorkingCopy(ctx, [&]() -> base::Error {
    return withStoreLock([&]() -> base::Error {
      base::Result<std::vector<Record>> records = recordsLocked();
      if (!records) return records.error();
      // Taken once, so the views of one run share the same generated_at.
      const base::Time at = now();
      std::vector<std::string> written;
      for (const Record& record : *records) {
        if (record.state != kStateActive) continue;
        const std::string path = base::JoinPath(config_.ServiceWorkingCopy,
                                                "clients/" + record.client_id + "/view.json");
        // Undoes the views already rewritten in this run and names the client that stopped it.
        auto failed = [&](const base::Error& cause) {
          rollbackServicePaths(written);
          return base::Wrapf(cause, "reconcile server display name for client {0}: {1}",
                             record.client_id);
        };
        base::Result<std::pair<bool, clientview::View>> loaded =
            loadViewForServerDisplayNameUpgrade(path, config_.ServerDisplayName);
        if (!loaded) return failed(loaded.error());
        // A view that is already right keeps its generation and time, so repeating the call
        // changes nothing.
        if (!loaded->first) continue;
        clientview::View& view = loaded->second;
        view.generation += 1;
        view.generated_at = at;
        if (base::Error invalid = view.Validate()) return failed(invalid);
        if (base::Error write = atomicWriteMap(path, view)) {
          rollbackServicePaths(written);
          return write;
        }
        written.push_back(path);
      }
      if (written.empty()) return {};
      // Depth "empty" limits the commit to the named targets themselves, so other edits below a
      // named directory stay out of it.
      std::vector<std::string> commit = {"commit",          "--depth", "empty", "--non-interactive",
                                         "--no-auth-cache", "-m",
                                         "torvex: publish server display name"};
      for (std::string& target : serviceCommitTargets(ctx, written)) {
        commit.push_back(std::move(target));
      }
      CommandOutput out = svn(ctx, commit);
      if (out.error) {
        rollbackServicePaths(written);
        return base::Wrapf(out.error, "svn commit server display name: {1}: {0}", out.output);
      }
      // Set only once the commit has succeeded, so the count covers published views and not merely
      // written ones.
      updated = static_cast<int>(written.size());
      return {};
    });
  });
  if (err) return base::Fail(err);
  return updated;
}

}  // namespace torvex::activation
