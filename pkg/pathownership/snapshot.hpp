// Files at a head revision, each with the identity of the object it holds.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace torvex::pathownership {

struct Object {
  std::string ID;  // 64 lower-case hex digits
  std::int64_t CreatedRevision = 0;
  std::string FirstCommitter;
  std::string Kind;  // "file" or "dir"

  bool operator==(const Object&) const = default;
};

// The object's fields are members of the entry itself.
struct Entry : Object {
  std::string Path;  // repository path without its leading "/"
  std::string OwnerRealmID;

  bool operator==(const Entry&) const = default;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{
        Member("path", &Entry::Path),
        Member<Entry, std::string>("object_id", &Entry::ID),
        Member<Entry, std::int64_t>("created_revision", &Entry::CreatedRevision),
        Member<Entry, std::string>("first_committer", &Entry::FirstCommitter),
        Member<Entry, std::string>("kind", &Entry::Kind),
        Member("owner_realm_id", &Entry::OwnerRealmID, kOmitEmpty)};
  }
};

struct Snapshot {
  std::string RepositoryUUID;
  std::int64_t Revision = 0;
  std::vector<Entry> Entries;

  bool operator==(const Snapshot&) const = default;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("repository_uuid", &Snapshot::RepositoryUUID, kOmitEmpty),
                      Member("revision", &Snapshot::Revision),
                      Member("entries", &Snapshot::Entries)};
  }
};

}  // namespace torvex::pathownership
