// The service publisher as the repository backend reaches it: through one
// interface per use, so that a backend asks only for what it needs.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

// The service-repository half of repository creation and deletion.
class AuthorityPublisher {
 public:
  // Deleting an implementation through a pointer to this interface needs the destructor to be
  // virtual; the interfaces below declare theirs for the same reason.
  virtual ~AuthorityPublisher() = default;
  virtual base::Error Publish(const base::Context& ctx, const std::string& repo_id,
                              const std::string& realm_id, const std::string& display_name,
                              const std::string& url, const std::string& purpose) const = 0;
  // repo_id comes before realm_id here and in the other two-id operations of these interfaces.
  // Both are plain strings, so a swapped pair still compiles.
  virtual base::Error Delete(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const = 0;
};

// The committed canonical grant rebuild.
class GrantAuthorityRebuilder {
 public:
  virtual ~GrantAuthorityRebuilder() = default;
  virtual base::Error RebuildGrantAuthority(const base::Context& ctx) const = 0;
};

// The deletion checks, without writes.
class DeleteAuthority {
 public:
  virtual ~DeleteAuthority() = default;
  // The verdict is the returned error itself: an empty base::Error lets the deletion go on, and a
  // set one says why it may not.
  virtual base::Error AuthorizeDelete(const base::Context& ctx, const std::string& repo_id,
                                      const std::string& realm_id) const = 0;
};

// Marks a repository and its owner realm's view entries active.
class ActivationAuthority {
 public:
  virtual ~ActivationAuthority() = default;
  virtual base::Error Activate(const base::Context& ctx, const std::string& repo_id,
                               const std::string& realm_id) const = 0;
};

// Whether a canonical repository record exists at all, so that a rollback
// can tell a publication that never landed from one to withdraw.
class CanonicalRecordLookup {
 public:
  virtual ~CanonicalRecordLookup() = default;
  // There are three outcomes, not two: present, absent, and could not tell. Callers must test the
  // Result before reading the bool, or a failed lookup would pass for an absent record.
  virtual base::Result<bool> HasCanonicalRecord(const std::string& repo_id) const = 0;
};

// All of them, over one publisher.
class PublisherAuthority : public AuthorityPublisher,
                           public GrantAuthorityRebuilder,
                           public DeleteAuthority,
                           public ActivationAuthority,
                           public CanonicalRecordLookup,
                           public AbandonedAuthority,
                           public publicshares::channel::RepositoryAuthority {
 public:
  // The publisher is taken by value and moved in, so this object holds its own ServicePublisher
  // and does not depend on the lifetime of the caller's.
  explicit PublisherAuthority(ServicePublisher publisher) : publisher_(std::move(publisher)) {}

  // This override and the forwarding ones below add no checks, locking or retries: arguments go on
  // unchanged and the publisher's result comes back as it is.
  base::Error Publish(const base::Context& ctx, const std::string& repo_id,
                      const std::string& realm_id, const std::string& display_name,
                      const std::string& url, const std::string& purpose) const override {
    return publisher_.Publish(ctx, repo_id, realm_id, display_name, url, purpose);
  }
  base::Error Delete(const base::Context& ctx, const std::string& repo_id,
                     const std::string& realm_id) const override {
    return publisher_.Delete(ctx, repo_id, realm_id);
  }
  base::Error RebuildGrantAuthority(const base::Context& ctx) const override {
    return publisher_.RebuildGrantAuthority(ctx);
  }
  base::Error AuthorizeDelete(const base::Context& ctx, const std::string& repo_id,
                              const std::string& realm_id) const override {
    return publisher_.AuthorizeDelete(ctx, repo_id, realm_id);
  }
  base::Error Activate(const base::Context& ctx, const std::string& repo_id,
                       const std::string& realm_id) const override {
    return publisher_.Activate(ctx, repo_id, realm_id);
  }
  base::Error PruneAbandoned(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const override {
    return publisher_.PruneAbandoned(ctx, repo_id, realm_id);
  }
  // Answers from the file system alone: the record is neither opened nor parsed, so a file with
  // broken content still counts as present.
  base::Result<bool> HasCanonicalRecord(const std::string& repo_id) const override {
    base::Result<std::string> path = repositoryRecordPath(publisher_.ServiceWC, repo_id);
    // An id for which no record path can be built is reported as an error before the file system
    // is touched, not as an absent record.
    if (!path) return base::Fail(path.error());
    struct stat st {};
    // lstat does not follow symbolic links, so a dangling link at the record path counts as
    // present, where stat would report ENOENT.
    if (::lstat(path->c_str(), &st) == 0) return true;
    // ENOENT alone means absent. A denied directory, for example, gives EACCES and falls through
    // to the error below, so a rollback does not take it for a publication that never landed.
    if (errno == ENOENT) return false;
    return base::Fail(base::SystemError("lstat " + *path, errno));
  }

  base::Result<std::string> ActiveRealmAlias(const std::string& realm_id) const override {
    return publisher_.ActiveRealmAlias(realm_id);
  }
  base::Result<realmbranding::Branding> ActiveRealmBranding(
      const std::string& realm_id) const override {
    return publisher_.ActiveRealmBranding(realm_id);
  }
  // The order is realm_id, then repo_id, the reverse of Publish and Delete above; keep it when
  // forwarding.
  base::Error OwnsActiveRepository(const std::string& realm_id,
                                   const std::string& repo_id) const override {
    return publisher_.OwnsActiveRepository(realm_id, repo_id);
  }

  // The reference points into this object and must not outlive it.
  [[nodiscard]] const ServicePublisher& publisher() const { return publisher_; }

 private:
  ServicePublisher publisher_;
};

}  // namespace torvex::repoworker
