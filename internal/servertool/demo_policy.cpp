/*
 * Decides whether a session may proceed, where an empty error admits and a set one refuses. The
 * demo check weighs the realm's activation time against the clock, and the chain runs several such
 * checks in turn.
 */
#include "internal/servertool/demo_policy.hpp"

namespace torvex::servertool {

const base::Error errDemoRealmExpired = base::Error::New("demo realm has expired");
const base::Error ErrDemoAdmissionUnavailable =
    base::Error::New("demo admission service is unavailable");

base::Error demoRealmAdmission::Admit(const repoworker::Session& session,
                                      const control::v1::Ticket&) const {
  if (!Policy.Enabled) return {};
  // With the policy on, a missing reader or a failed lookup refuses, because the realm's age is
  // then unknown.
  if (!Activations) return ErrDemoAdmissionUnavailable;
  auto [activated_at, found, err] = Activations->RealmActivatedAt(session.RealmID);
  if (err) return err;
  // A realm with no activation has no age to judge, so it is admitted.
  if (!found) return {};
  base::Time now = Now ? Now() : base::Clock::SystemNow();
  if (Policy.Expired(activated_at, now)) return errDemoRealmExpired;
  return {};
}

base::Error admissionChain::Admit(const repoworker::Session& session,
                                  const control::v1::Ticket& ticket) const {
  for (const auto& member : Members) {
    // Null members are skipped and neither admit nor refuse.
    if (!member) continue;
    if (base::Error err = member->Admit(session, ticket)) return err;
  }
  return {};
}

}  // namespace torvex::servertool
