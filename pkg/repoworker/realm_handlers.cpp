// The worker's realm tickets: grants, the realm directory, realm settings,
// editing policy, aliases and owner labels.
#include "pkg/control/v1/realm.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/realm_authorities.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

// The forwarding methods below hand their arguments to publisher_ unchanged and return its value
// or error as it came, so the rules and the error texts are the publisher's. publisher_ must be
// set before a call, because it is dereferenced directly.
base::Result<RealmGrantRecord> PublisherAuthorities::Grant(const base::Context& ctx,
                                                           const std::string& owner,
                                                           const std::string& recipient,
                                                           const std::string& repo_id,
                                                           const std::string& access) const {
  return publisher_->Grant(ctx, owner, recipient, repo_id, access);
}
base::Result<RealmGrantRecord> PublisherAuthorities::RevokeGrant(
    const base::Context& ctx, const std::string& owner, const std::string& recipient,
    const std::string& repo_id) const {
  return publisher_->RevokeGrant(ctx, owner, recipient, repo_id);
}
base::Result<std::vector<RealmGrantRecipient>> PublisherAuthorities::ListGrantRecipients(
    const base::Context& ctx, const std::string& requester, const std::string& repo_id) const {
  return publisher_->ListGrantRecipients(ctx, requester, repo_id);
}
base::Result<std::string> PublisherAuthorities::SetRealmDirectoryVisibility(
    const base::Context& ctx, const std::string& realm_id, const std::string& visibility) const {
  return publisher_->SetRealmDirectoryVisibility(ctx, realm_id, visibility);
}
base::Result<realmbranding::Branding> PublisherAuthorities::RealmPublicBranding(
    const base::Context& ctx, const std::string& realm_id) const {
  return publisher_->RealmPublicBranding(ctx, realm_id);
}
base::Result<realmbranding::Branding> PublisherAuthorities::SetRealmPublicBranding(
    const base::Context& ctx, const std::string& realm_id,
    const realmbranding::Branding& requested) const {
  return publisher_->SetRealmPublicBranding(ctx, realm_id, requested);
}
base::Result<std::string> PublisherAuthorities::SetRepositoryEditingPolicy(
    const base::Context& ctx, const std::string& realm_id, const std::string& repo_id,
    const std::string& policy) const {
  return publisher_->SetRepositoryEditingPolicy(ctx, realm_id, repo_id, policy);
}

// There is no value to hand back, so the reply is a bare base::Error: one that tests true is a
// refusal, an empty one means no objection.
base::Error PublisherAuthorities::AuthorizeGenericDelete(const base::Context& ctx,
                                                         const std::string& repo_id,
                                                         const std::string& realm_id) const {
  return publisher_->AuthorizeGenericDelete(ctx, repo_id, realm_id);
}

namespace {

// Builds the ok result for a ticket and, when stored is true, saves it as well. Grant and revoke
// pass true; the other handlers here pass false and leave nothing in Store on success.
template <class Body>
Answer success(const Worker& w, const v1::Ticket& ticket, const Body& body, bool stored) {
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, w.now());
  // A result that could not be built goes back with its error before Store is touched.
  if (err || !stored) return {result, err};
  // A failed save travels as the second half of the pair, beside a result whose grant or
  // revocation has already been made.
  return {result, w.Store->Save(result)};
}

// The result is filled by position, so the order here must follow the field order of
// v1::RealmGrantResult. The owner realm of the record is left out of the answer.
v1::RealmGrantResult grant_result(const RealmGrantRecord& g) {
  return v1::RealmGrantResult{g.repo_id, g.recipient_realm_id, g.access, g.state};
}

}  // namespace

// A failure of the session barrier itself changed nothing and is answered
// unstored, so the same ticket can succeed once the sessions are gone.
Answer Worker::grantRefusal(const v1::Ticket& ticket, const base::Error& err) const {
  // Both branches give the same code and pass the error text on, so the client sees no difference
  // between them; what differs is whether the answer is kept for the operation.
  if (isSessionBarrierFailure(err)) return retryable(ticket, "REALM_GRANT_REJECTED", err.text());
  return failure(ticket, "REALM_GRANT_REJECTED", err.text());
}

// The granting owner is taken from the session and not from the payload, so a ticket cannot name
// another realm as the owner.
Answer Worker::grantAccess(const base::Context& ctx, const Session& session,
                           const v1::Ticket& ticket) const {
  if (!Grants) return failure(ticket, "REALM_GRANT_UNAVAILABLE", "realm grants are unavailable");
  v1::GrantAccessPayload p;
  // An undecodable payload is returned as an error beside an empty Result, not as a failure answer
  // with a code.
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  // Tested after decoding but before the authority is called, so a demo server refuses a
  // well-formed grant without changing anything.
  if (Demo) {
    return failure(ticket, "DEMO_POLICY", "a demo server does not share repositories between realms");
  }
  base::Result<RealmGrantRecord> g =
      Grants->Grant(ctx, session.RealmID, p.recipient_realm_id, p.repo_id, p.access);
  if (!g) return grantRefusal(ticket, g.error());
  // Saved, so that a repeat of the same ticket gets this answer back without a second call to
  // Grants.
  return success(*this, ticket, grant_result(*g), true);
}

// Unlike grantAccess this has no Demo test, so access can still be withdrawn on a demo server.
Answer Worker::revokeAccess(const base::Context& ctx, const Session& session,
                            const v1::Ticket& ticket) const {
  if (!Grants) return failure(ticket, "REALM_GRANT_UNAVAILABLE", "realm grants are unavailable");
  v1::RevokeAccessPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  base::Result<RealmGrantRecord> g =
      Grants->RevokeGrant(ctx, session.RealmID, p.recipient_realm_id, p.repo_id);
  if (!g) return grantRefusal(ticket, g.error());
  v1::RealmGrantResult body = grant_result(*g);
  // The record may still carry the level that was withdrawn, for example "rw" with state
  // "revoked". Clearing it keeps the answer from reading as if that access were in force; the
  // empty field is left out of the JSON.
  body.access.clear();
  return success(*this, ticket, body, true);
}

Answer Worker::listGrantRecipients(const base::Context& ctx, const Session& session,
                                   const v1::Ticket& ticket) const {
  // One text serves both a missing authority and a failing one, so the authority's own error text
  // does not reach the client.
  constexpr std::string_view kUnavailableText = "realm directory is unavailable";
  if (!Grants) return failure(ticket, "REALM_DIRECTORY_UNAVAILABLE", kUnavailableText);
  v1::ListGrantRecipientsPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) {
    // Here a bad payload becomes a failure answer with its own code, where the other handlers
    // return the decode error itself.
    return failure(ticket, "REALM_GRANT_INVALID", err.text());
  }
  v1::ListGrantRecipientsResult body;
  // On a demo server the authority is not asked and body stays empty, which gives a successful
  // answer with "recipients":[] and not a refusal.
  if (!Demo) {
    base::Result<std::vector<RealmGrantRecipient>> rows =
        Grants->ListGrantRecipients(ctx, session.RealmID, p.repo_id);
    if (!rows) return failure(ticket, "REALM_DIRECTORY_UNAVAILABLE", kUnavailableText);
    for (const RealmGrantRecipient& r : *rows) {
      // Filled by position: realm id, alias, access, state.
      body.recipients.push_back({r.RealmID, r.Alias, r.Access, r.State});
    }
  }
  return success(*this, ticket, body, false);
}

Answer Worker::setRealmDirectoryVisibility(const base::Context& ctx, const Session& session,
                                           const v1::Ticket& ticket) const {
  if (!Grants) {
    return failure(ticket, "REALM_DIRECTORY_UNAVAILABLE", "realm directory is unavailable");
  }
  v1::SetRealmDirectoryVisibilityPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  // Just the exact value "listed" is refused in demo mode; "hidden", for example, still goes to
  // the authority.
  if (Demo && p.visibility == "listed") {
    return failure(ticket, "DEMO_POLICY", "a demo server has no realm directory");
  }
  base::Result<std::string> set = Grants->SetRealmDirectoryVisibility(ctx, session.RealmID, p.visibility);
  if (!set) return failure(ticket, "REALM_DIRECTORY_REJECTED", set.error().text());
  // The answer carries the visibility the authority returned, which need not be the text that was
  // requested.
  return success(*this, ticket, v1::SetRealmDirectoryVisibilityResult{*set}, false);
}

// Serves both the read and the write ticket. The two share their error codes and result type, so a
// client handles one shape, and after a write it sees the branding as the authority returned it.
Answer Worker::realmPublicBranding(const base::Context& ctx, const Session& session,
                                   const v1::Ticket& ticket) const {
  if (!Branding) {
    return failure(ticket, "REALM_BRANDING_UNAVAILABLE", "realm public branding is unavailable");
  }
  base::Result<realmbranding::Branding> got;
  // Whatever is not the set type takes the read branch, whose payload is not decoded. That relies
  // on realmTicket sending just the two branding types here.
  if (ticket.type == v1::kSetRealmPublicBranding) {
    v1::RealmPublicBrandingPayload p;
    if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
    got = Branding->SetRealmPublicBranding(ctx, session.RealmID, p.branding);
  } else {
    got = Branding->RealmPublicBranding(ctx, session.RealmID);
  }
  if (!got) return failure(ticket, "REALM_BRANDING_REJECTED", got.error().text());
  return success(*this, ticket, v1::RealmPublicBrandingResult{*got}, false);
}

// Refusals and a missing authority are both answered with retryable, so no final answer is kept
// and the same ticket can succeed later, say once the requester owns the repository.
Answer Worker::setRepositoryEditingPolicy(const base::Context& ctx, const Session& session,
                                          const v1::Ticket& ticket) const {
  if (!EditingPolicies) {
    return retryable(ticket, "EDITING_POLICY_UNAVAILABLE", "repository editing policy is unavailable");
  }
  v1::SetRepositoryEditingPolicyPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  base::Result<std::string> set =
      EditingPolicies->SetRepositoryEditingPolicy(ctx, session.RealmID, p.repo_id, p.policy);
  if (!set) return retryable(ticket, "EDITING_POLICY_REJECTED", set.error().text());
  // The policy in the answer is the authority's, not p.policy: a request for "free" may come back
  // as an empty string.
  return success(*this, ticket, v1::SetRepositoryEditingPolicyResult{p.repo_id, *set}, false);
}

Answer Worker::claimRealmAlias(const base::Context& ctx, const Session& session,
                               const v1::Ticket& ticket) const {
  if (!Aliases) {
    return failure(ticket, "REALM_ALIAS_UNAVAILABLE", "realm alias service is unavailable");
  }
  v1::ClaimRealmAliasPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  base::Result<std::string> alias = Aliases->Claim(ctx, session.RealmID, p.alias);
  // The authority's reason is dropped for a fixed text. A refusal such as "realm alias is
  // unavailable" reaches the client as "realm alias cannot be assigned".
  if (!alias) return failure(ticket, "REALM_ALIAS_REJECTED", "realm alias cannot be assigned");
  return success(*this, ticket, v1::ClaimRealmAliasResult{*alias}, false);
}

// Takes no session, so the lookup is not tied to the caller's realm. An empty map from Resolve is
// still a success and is answered as "labels":{}; an error gets the same answer as a missing
// Aliases.
Answer Worker::resolveOwnerLabels(const base::Context& ctx, const v1::Ticket& ticket) const {
  if (!Aliases) return failure(ticket, "OWNER_LABELS_UNAVAILABLE", "owner labels are unavailable");
  v1::ResolveOwnerLabelsPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  base::Result<std::map<std::string, std::string>> labels = Aliases->Resolve(ctx, p.owner_ids);
  if (!labels) return failure(ticket, "OWNER_LABELS_UNAVAILABLE", "owner labels are unavailable");
  return success(*this, ticket, v1::ResolveOwnerLabelsResult{*labels}, false);
}

// The realm types this worker handles itself; nullopt for the others.
std::optional<Answer> Worker::realmTicket(const base::Context& ctx, const Session& session,
                                          const v1::Ticket& ticket) const {
  // A view into the ticket's own string, which outlives this call, so the comparisons below copy
  // nothing.
  const std::string_view t = ticket.type;
  if (t == v1::kGrantAccess) return grantAccess(ctx, session, ticket);
  if (t == v1::kRevokeAccess) return revokeAccess(ctx, session, ticket);
  if (t == v1::kListGrantRecipients) return listGrantRecipients(ctx, session, ticket);
  if (t == v1::kSetRealmDirectoryVisibility) return setRealmDirectoryVisibility(ctx, session, ticket);
  if (t == v1::kGetRealmPublicBranding || t == v1::kSetRealmPublicBranding) {
    return realmPublicBranding(ctx, session, ticket);
  }
  if (t == v1::kSetRepositoryEditingPolicy) return setRepositoryEditingPolicy(ctx, session, ticket);
  if (t == v1::kClaimRealmAlias) return claimRealmAlias(ctx, session, ticket);
  if (t == v1::kResolveOwnerLabels) return resolveOwnerLabels(ctx, ticket);
  // Not a failure: nullopt tells the caller that no handler ran and nothing was changed, so the
  // ticket is free to be handled elsewhere. A new realm type needs a branch above, or it ends
  // here.
  return std::nullopt;
}

}  // namespace torvex::repoworker
