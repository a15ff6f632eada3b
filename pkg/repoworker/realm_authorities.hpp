// The service authority as the worker's realm tickets see it: grants and the
// realm directory, public branding, editing policy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/realm_grants.hpp"

namespace torvex::repoworker {

// A forward declaration is enough because this header uses the type only through a shared_ptr;
// code that calls the publisher needs the full definition.
struct ServicePublisher;

// Grants and directory visibility sit behind one interface, so a ticket handler can depend on
// these operations without seeing the publisher. Failures come back in the Result, which is why
// the return values are marked nodiscard.
class RealmGrantAuthority {
 public:
  virtual ~RealmGrantAuthority() = default;
  // Owner, recipient and repository ids are all plain strings, so their order is the caller's
  // duty. For an active grant validateRealmGrantRecord accepts the access values "r" and "rw", and
  // rejects a grant whose owner and recipient are the same realm.
  [[nodiscard]] virtual base::Result<RealmGrantRecord> Grant(const base::Context& ctx,
                                                             const std::string& owner_realm_id,
                                                             const std::string& recipient_realm_id,
                                                             const std::string& repo_id,
                                                             const std::string& access) const = 0;
  // Takes no access value, since a revoked record must have an empty one; revokedRealmGrant clears
  // it.
  [[nodiscard]] virtual base::Result<RealmGrantRecord> RevokeGrant(
      const base::Context& ctx, const std::string& owner_realm_id,
      const std::string& recipient_realm_id, const std::string& repo_id) const = 0;
  // An empty list and a failure are different answers: the first is a Result holding an empty
  // vector, the second holds an error.
  [[nodiscard]] virtual base::Result<std::vector<RealmGrantRecipient>> ListGrantRecipients(
      const base::Context& ctx, const std::string& requester_realm_id,
      const std::string& repo_id) const = 0;
  [[nodiscard]] virtual base::Result<std::string> SetRealmDirectoryVisibility(
      const base::Context& ctx, const std::string& realm_id,
      const std::string& visibility) const = 0;
};

// Reading and setting use the same Branding type, so a value that was read can be changed and
// passed back as `requested`.
class RealmPublicBrandingAuthority {
 public:
  virtual ~RealmPublicBrandingAuthority() = default;
  [[nodiscard]] virtual base::Result<realmbranding::Branding> RealmPublicBranding(
      const base::Context& ctx, const std::string& realm_id) const = 0;
  // The setter returns a Branding and not just an error, so a caller can go on with the returned
  // value instead of assuming it equals `requested`.
  [[nodiscard]] virtual base::Result<realmbranding::Branding> SetRealmPublicBranding(
      const base::Context& ctx, const std::string& realm_id,
      const realmbranding::Branding& requested) const = 0;
};

class RepositoryEditingPolicyAuthority {
 public:
  virtual ~RepositoryEditingPolicyAuthority() = default;
  // realm_id comes before repo_id here, while AuthorizeGenericDelete below takes them the other
  // way round; the compiler does not notice a swap.
  [[nodiscard]] virtual base::Result<std::string> SetRepositoryEditingPolicy(
      const base::Context& ctx, const std::string& realm_id, const std::string& repo_id,
      const std::string& policy) const = 0;
};

// The check every client deletion of a repository passes before the
// backend runs: owner, special purpose, open upload channels.
class GenericDeleteAuthority {
 public:
  virtual ~GenericDeleteAuthority() = default;
  // An empty error means the deletion may proceed. The result is nodiscard because dropping it
  // would drop the check.
  [[nodiscard]] virtual base::Error AuthorizeGenericDelete(const base::Context& ctx,
                                                           const std::string& repo_id,
                                                           const std::string& realm_id) const = 0;
};

// The authorities over one publisher.
class PublisherAuthorities : public RealmGrantAuthority,
                             public RealmPublicBrandingAuthority,
                             public RepositoryEditingPolicyAuthority,
                             public GenericDeleteAuthority {
 public:
  // Shared ownership keeps the publisher alive for as long as this object exists, even after the
  // caller lets go of its own pointer. The constructor is explicit, so a publisher pointer does
  // not silently turn into the authorities.
  explicit PublisherAuthorities(std::shared_ptr<const ServicePublisher> publisher)
      : publisher_(std::move(publisher)) {}

  // The overrides shorten owner_realm_id and recipient_realm_id to owner and recipient. `override`
  // checks types and not names, so the positions must be kept in step with the interface by hand.
  base::Result<RealmGrantRecord> Grant(const base::Context& ctx, const std::string& owner,
                                       const std::string& recipient, const std::string& repo_id,
                                       const std::string& access) const override;
  base::Result<RealmGrantRecord> RevokeGrant(const base::Context& ctx, const std::string& owner,
                                             const std::string& recipient,
                                             const std::string& repo_id) const override;
  base::Result<std::vector<RealmGrantRecipient>> ListGrantRecipients(
      const base::Context& ctx, const std::string& requester,
      const std::string& repo_id) const override;
  base::Result<std::string> SetRealmDirectoryVisibility(const base::Context& ctx,
                                                        const std::string& realm_id,
                                                        const std::string& visibility) const override;
  base::Result<realmbranding::Branding> RealmPublicBranding(
      const base::Context& ctx, const std::string& realm_id) const override;
  base::Result<realmbranding::Branding> SetRealmPublicBranding(
      const base::Context& ctx, const std::string& realm_id,
      const realmbranding::Branding& requested) const override;
  base::Result<std::string> SetRepositoryEditingPolicy(const base::Context& ctx,
                                                       const std::string& realm_id,
                                                       const std::string& repo_id,
                                                       const std::string& policy) const override;
  // Keeps the repo_id, realm_id order of its interface, unlike SetRepositoryEditingPolicy just
  // above.
  base::Error AuthorizeGenericDelete(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& realm_id) const override;

 private:
  // Points to a const publisher, so the methods of this class can call only its const members.
  std::shared_ptr<const ServicePublisher> publisher_;
};

}  // namespace torvex::repoworker
