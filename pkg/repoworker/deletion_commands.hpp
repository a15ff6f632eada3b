// The one runner of a repository deletion's svnadmin commands and the
// free-space guard that watches them: checked before a command starts,
// every 250 ms while it runs and before every chunk written to the dump.
// A failed check kills the command's whole process group and becomes its
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

// "repository deletion capacity guard": every refusal of checkDeletionSpace
// wraps it.
extern const base::Error errDeletionCapacity;

// What the deletion's file systems keep free beyond what it writes: 256 MiB.
inline constexpr std::int64_t kDeletionFloorBytes = 256LL * 1024 * 1024;
// The largest piece of dump written after one check.
inline constexpr std::size_t kDeletionDumpChunk = 1024 * 1024;

// (context, directory, extra bytes) -> error.
using deletionSpaceCheck =
    std::function<base::Error(const base::Context&, const std::string&, std::int64_t)>;

// No error while the file system of `root` has `extra` + 256 MiB available to
// unprivileged writers (the sum saturating); otherwise an error wrapping
// errDeletionCapacity: "<sentinel>: <root>: available=<n> required=<n>", or
// "<sentinel>: measure <root>: <cause>" when measuring fails.
base::Error checkDeletionSpace(const base::Context& ctx, const std::string& root,
                               std::int64_t extra);

// The first cause a command's context is cancelled with; later ones are
// dropped. Safe for concurrent use.
class deletionCause {
 public:
  explicit deletionCause(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void fail(const base::Error& cause);
  [[nodiscard]] base::Error cause() const;

 private:
  mutable std::mutex mu_;  // guards cause_
  base::Error cause_;
  base::CancelFunc cancel_;
};

// Attaches the command's standard streams; the runner attaches none.
using deletionCommandSetup =
    std::function<void(base::Command&, const base::Context&, deletionCause&)>;

// Runs the program at `name` with `args` in `root`, in its own process group
// that is killed with SIGKILL when the command's context ends (2 s wait
// delay for its streams), under the space guard on `root`. Returns the first
// cause of cancellation (the guard's, the dump writer's, or the caller's
// context error), else the command's own result.
base::Error runDeletionCommand(const base::Context& ctx, const std::string& root,
                               const deletionSpaceCheck& check, const std::string& name,
                               const deletionCommandSetup& setup,
                               const std::vector<std::string>& args);

// The dump command's standard output: each chunk of at most 1 MiB lands
// only after the guard passed with the chunk's size as extra. A failure
// cancels the command's context with its error.
struct deletionDumpWriter {
  base::Context ctx;
  deletionCause* cancel = nullptr;
  std::string root;
  deletionSpaceCheck check;
  // The destination: the count it wrote, fewer than asked being a short write.
  std::function<base::Result<std::size_t>(std::string_view)> out;

  // The count written and the error that stopped it.
  std::pair<std::size_t, base::Error> Write(std::string_view bytes) const;
};

// A reader that stops once its context has ended.
struct deletionContextReader {
  base::Context ctx;
  base::ByteSource in;

  base::Result<std::size_t> Read(char* buffer, std::size_t size) const;
};

}  // namespace torvex::repoworker
