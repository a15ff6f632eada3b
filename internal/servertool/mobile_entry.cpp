#include "internal/servertool/mobile_entry.hpp"

#include <utility>

#include "internal/mobileworker/errors.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/repoworker/archive_admission.hpp"

namespace torvex::servertool {

mobileworker::WriteAdmission mobileWriteAdmission(std::string activation_root) {
  return [root = std::move(activation_root)](const base::Context& ctx,
                                             const std::function<base::Error()>& operation) {
    base::Error err = storagewatch::Gate{root}.WithWriter(ctx, [&]() -> base::Error {
      auto [held, fence_err] = repoworker::ArchiveAdmissionFence{root}.Held();
      if (fence_err) return fence_err;
      if (held) return repoworker::ErrArchiveReadOnly;
      return operation();
    });
    if (err.is(storagewatch::ErrWriteHeld)) return mobileworker::ErrStorageFull;
    return err;
  };
}

}  // namespace torvex::servertool
