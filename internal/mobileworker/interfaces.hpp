// The contracts through which the mobile operations reach the client's
// authority (its view of repositories), the realm's drawer state and the
// desktop join service. The program's entry provides the implementations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/guiblob/blob.hpp"

namespace torvex::mobileworker {

// One repository of a client view, copied from it.
struct RepositoryGrant {
  std::string RepoID;
  std::string DisplayName;
  std::string Access;
  std::string State;
  std::string Purpose;

  friend bool operator==(const RepositoryGrant&, const RepositoryGrant&) = default;
};

// What a client sees of its realm and repositories.
struct Projection {
  std::string RealmID;
  std::string RealmAlias;
  std::string ServerDisplayName;
  std::string LeadingColor;
  std::int64_t Generation = 0;
  base::Time GeneratedAt;
  std::vector<RepositoryGrant> Repositories;

  friend bool operator==(const Projection&, const Projection&) = default;
};

// One repository as a client may reach it.
struct View {
  std::string RepoPath;         // absolute path of the repository
  std::int64_t Generation = 0;  // of the client view
  std::string Access;           // "r" or "rw"
  bool SharedWrite = false;     // another realm may also write to it

  friend bool operator==(const View&, const View&) = default;
};

class Authority {
 public:
  virtual ~Authority() = default;
  // ErrAccessDenied when the client has no view.
  [[nodiscard]] virtual base::Result<Projection> List(const base::Context& ctx,
                                                      std::string_view client_id) const = 0;
  // ErrAccessDenied when the client has no view or the repository is not in it.
  [[nodiscard]] virtual base::Result<View> Resolve(const base::Context& ctx,
                                                   std::string_view client_id,
                                                   std::string_view repo_id) const = 0;
};

class DrawerReader {
 public:
  virtual ~DrawerReader() = default;
  // The realm's GUI state.
  [[nodiscard]] virtual base::Result<guiblob::State> Read(const base::Context& ctx,
                                                          std::string_view realm_id) const = 0;
};

// No implementation exists in the mobile program.
class JoinRequester {
 public:
  virtual ~JoinRequester() = default;
  [[nodiscard]] virtual base::Error RequestDesktopJoin(const base::Context& ctx,
                                                       std::string_view client_id,
                                                       std::string_view email) const = 0;
};

}  // namespace torvex::mobileworker
