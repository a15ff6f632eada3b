/*
 * Signals or drains the sessions of every realm and renders the access files again, each wait for
 * the activation lock bounded by the caller's context.
 */
#include "base/error.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/activation/sessions.hpp"

namespace torvex::activation {

base::Error Manager::SignalAllSessions(const base::Context& ctx) const {
  return withFileLockContext(ctx, lockPath(),
                             [&]() { return signalSessionLeases(sessionRoot(), "", ""); });
}

base::Error Manager::WithAllSessionsStopped(const base::Context& ctx,
                                            const std::function<base::Error()>& publish) const {
  // An empty function is refused before any session is told to end, so a caller's mistake
  // disconnects nobody.
  if (!publish) return base::Error::New("session barrier requires publication");
  return withSessionsStopped(ctx, "", publish);
}

base::Error Manager::RefreshAlertAccess(const base::Context& ctx) const {
  return withFileLockContext(ctx, lockPath(), [&]() { return renderAccessLocked(); });
}

}  // namespace torvex::activation
