// Test helpers: the canonical records and client views of a service working
// copy, written through the records' own types so that every reader sees
// what a real writer would have left.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker::testing {

// One fixed instant, 2025-10-09T08:53:20Z, for all seeded times, so the records come out the same
// in each run.
inline const base::Time kSeeded = base::Time::FromUnix(1'760'000'000);

// Repository records and view entries both take their URL from here, so the two agree for the same
// id.
inline std::string RepoURL(const std::string& repo_id) {
  return "svn+ssh://_torvex-data@files.example.org/repos/" + repo_id;
}

// Records below one working copy root.
class AuthorityRecords {
 public:
  // Nothing is created here; atomicJSON makes the missing directories at the first write.
  explicit AuthorityRecords(std::string wc) : wc_(std::move(wc)) {}

  [[nodiscard]] const std::string& wc() const { return wc_; }
  // Views lie under clients/, apart from the client instance records under admin/clients/.
  [[nodiscard]] std::string ViewPath(const std::string& client) const {
    return wc_ + "/clients/" + client + "/view.json";
  }
  [[nodiscard]] std::string RepoPath(const std::string& repo) const {
    return wc_ + "/admin/repositories/" + repo + ".json";
  }

  void Realm(const std::string& realm, const std::string& alias = "",
             const std::string& state = "active") const {
    realmRecord r;
    r.schema = std::string(kRealmRecordSchema);
    r.realm_id = realm;
    r.state = state;
    r.created_at = kSeeded;
    r.alias = alias;
    Put(wc_ + "/admin/realms/" + realm + ".json", r);
  }

  // An active client instance with its view.
  void Client(const std::string& client, const std::string& realm,
              const std::string& role = "normal", const std::string& kind = "desktop",
              const std::vector<clientview::Repository>& repos = {}) const {
    clientInstanceRecord c;
    c.activated_at = kSeeded;
    c.client_id = client;
    c.created_at = kSeeded;
    c.fingerprint = "SHA256:test";
    c.kind = kind;
    c.public_key = "ssh-ed25519 AAAA";
    c.realm_id = realm;
    c.schema = std::string(kClientInstanceRecordSchema);
    c.state = "active";
    Put(wc_ + "/admin/clients/" + client + ".json", c);
    // The role goes into the view alone, while kind, key and fingerprint are in the instance
    // record. The view gets generation 1 and no alias; a test that needs others calls WriteView
    // again.
    WriteView(client, realm, role, repos);
  }

  void WriteView(const std::string& client, const std::string& realm, const std::string& role,
                 const std::vector<clientview::Repository>& repos, std::int64_t generation = 1,
                 const std::string& alias = "") const {
    clientview::View v;
    v.schema = std::string(clientview::kSchema);
    v.server_display_name = "Torvex Test";
    v.client_id = client;
    v.realm_id = realm;
    v.realm_alias = alias;
    v.generation = generation;
    v.generated_at = kSeeded;
    v.client_role = role;
    v.repositories = repos;
    // An invalid view fails the test before anything is written, so a view already on disk stays
    // as it was.
    ASSERT_FALSE(v.Validate()) << v.Validate().text();
    Put(ViewPath(client), v);
  }

  // Only builds the record, so that a caller can set further members, such as an archive policy,
  // before passing it to Repository.
  [[nodiscard]] repositoryRecord RepoRecord(const std::string& repo, const std::string& owner,
                                            const std::string& state = "active",
                                            const std::string& purpose = "") const {
    repositoryRecord r;
    r.schema = std::string(kRepositoryRecordSchema);
    r.repo_id = repo;
    r.owner_realm_id = owner;
    // The id "5e5e5e5e-1111-..." gives the name "Repo 5e5e".
    r.display_name = "Repo " + repo.substr(0, 4);
    r.url = RepoURL(repo);
    r.state = state;
    r.created_at = kSeeded;
    r.purpose = purpose;
    return r;
  }
  // The file name comes from the record's own id, so a record written this way cannot end up under
  // another id.
  void Repository(const repositoryRecord& r) const { Put(RepoPath(r.repo_id), r); }
  void Repository(const std::string& repo, const std::string& owner,
                  const std::string& state = "active", const std::string& purpose = "") const {
    Repository(RepoRecord(repo, owner, state, purpose));
  }

  void Grant(const std::string& repo, const std::string& owner, const std::string& recipient,
             const std::string& access, const std::string& state = "active") const {
    RealmGrantRecord g;
    g.schema = std::string(kRealmGrantSchema);
    g.repo_id = repo;
    g.owner_realm_id = owner;
    g.recipient_realm_id = recipient;
    g.state = state;
    // A grant in another state keeps access and path owner policy empty, and the `access` argument
    // is then ignored.
    if (state == "active") {
      g.access = access;
      // "rw" gives "first_committer"; other access leaves the policy empty.
      g.path_owner_policy = access == "rw" ? "first_committer" : "";
    }
    g.created_at = kSeeded;
    g.updated_at = kSeeded;
    Put(wc_ + "/admin/grants/" + repo + "/" + recipient + ".json", g);
  }

  // A view that cannot be loaded fails the test but still returns an empty one, so the caller goes
  // on and Entry finds nothing in it.
  [[nodiscard]] clientview::View View(const std::string& client) const {
    base::Result<clientview::View> v = clientview::Load(ViewPath(client));
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : clientview::View{};
  }
  // Reads the file anew at each call, so changes made by the code under test or by a damaged
  // fixture are seen.
  [[nodiscard]] repositoryRecord Record(const std::string& repo) const {
    repositoryRecord r;
    // After a failed decode the test is marked as failed, but the record is still returned and its
    // members should not be relied on.
    EXPECT_FALSE(decodeJSONFile(RepoPath(repo), r));
    return r;
  }

  // The entry of `repo` in the client's view; access "" when absent.
  [[nodiscard]] clientview::Repository Entry(const std::string& client,
                                             const std::string& repo) const {
    // The loop's reference to the member keeps the whole temporary view alive until the loop ends.
    // The entry is returned by value, so it outlives the view.
    for (const clientview::Repository& e : View(client).repositories) {
      if (e.repo_id == repo) return e;
    }
    return {};
  }

  template <class T>
  void Put(const std::string& path, const T& value) const {
    // The assertion leaves only Put. The caller goes on with the failure recorded, so a later
    // error in the same test may be a consequence of this one.
    ASSERT_FALSE(atomicJSON(path, value));
  }

 private:
  // The root without a final slash, since the paths above add their own.
  std::string wc_;
};

// An active entry of `repo` for a client view, as the fixtures list it.
inline clientview::Repository ViewEntry(const std::string& repo, const std::string& access = "rw",
                                        const std::string& display_name = "Photos") {
  // Only builds the entry; it reaches disk when passed in the repository list of Client or
  // WriteView.
  clientview::Repository e;
  e.repo_id = repo;
  e.display_name = display_name;
  e.url = RepoURL(repo);
  e.access = access;
  e.state = "active";
  return e;
}

}  // namespace torvex::repoworker::testing
