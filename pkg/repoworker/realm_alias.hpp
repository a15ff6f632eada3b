// Realm aliases: the short public name of a realm, claimed once by one of
// its clients and copied into every view of the realm; and the aliases of
// the realms that owner client ids belong to.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/repoworker/svn_publish.hpp"

namespace torvex::repoworker {

extern const base::Error ErrAliasImmutable;    // "realm alias is immutable"
extern const base::Error ErrAliasUnavailable;  // "realm alias is unavailable"

// What the worker's alias tickets use.
class RealmAliasStore {
 public:
  virtual ~RealmAliasStore() = default;
  [[nodiscard]] virtual base::Result<std::string> Claim(const base::Context& ctx,
                                                        const std::string& realm_id,
                                                        const std::string& alias) const = 0;
  [[nodiscard]] virtual base::Result<std::map<std::string, std::string>> Resolve(
      const base::Context& ctx, const std::vector<std::string>& owner_ids) const = 0;
};

struct RealmAliases : RealmAliasStore {
  std::string ServiceWC;
  std::shared_ptr<const PublishRunner> Runner;

  RealmAliases() = default;
  RealmAliases(std::string service_wc, std::shared_ptr<const PublishRunner> runner)
      : ServiceWC(std::move(service_wc)), Runner(std::move(runner)) {}

  // The normalised alias, recorded in the realm record and the realm's
  // views and committed. The caller holds the service working copy lock.
  [[nodiscard]] base::Result<std::string> Claim(const base::Context& ctx,
                                                const std::string& realm_id,
                                                const std::string& alias) const override;
  // Owner id to alias for the ids that name a client whose realm has one.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> Resolve(
      const base::Context& ctx, const std::vector<std::string>& owner_ids) const override;
};

// The realm id of the first active realm record (in file name order) of
// <service_wc>/admin/realms whose alias is `alias` in normalised form.
// ErrAliasUnavailable when none; unreadable records are passed over.
[[nodiscard]] base::Result<std::string> ResolveAlias(const std::string& service_wc,
                                                     std::string_view alias);

// Brings the view at `path` of realm `realm_id` to `alias`; true when the
// file was replaced.
[[nodiscard]] base::Result<bool> setViewRealmAlias(const std::string& path,
                                                   const std::string& realm_id,
                                                   const std::string& alias);

}  // namespace torvex::repoworker
