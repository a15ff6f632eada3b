// The share resolver: every question of the link web service about shares,
// upload channels and recipient codes, answered afresh from the channel
// records, the realm and repository records and the repository itself.
// A file request is admitted only with a proof issued for exactly that
// channel, revision, declaration and credential list. Every refusal is the
// one error ErrNotFound, so that a caller cannot tell a revoked share from a
// wrong proof or a file that left the share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "public-shares/authority/leaf_body.hpp"
#include "public-shares/authority/source.hpp"
#include "public-shares/authority/tree_cache.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/manifest/share.hpp"
#include "public-shares/recipientotp/service.hpp"
#include "public-shares/storage/staging.hpp"

namespace torvex::publicshares::authority {

extern const base::Error ErrNotFound;  // "public share resource not found"
// "public share authority resolver is incomplete"
extern const base::Error ErrIncomplete;

// The label of derived public ids (23 bytes); changing it changes every
// undeclared file's id.
inline constexpr std::string_view kDerivedIDLabel = "torvex.public-object/v1";
static_assert(kDerivedIDLabel.size() == 23);

struct ObjectRequest {
  std::string ChannelID;
  std::string PublicID;
  std::int64_t Revision = 0;
  std::string ZizuzProof;

  static auto json_members() {
    using base::json::Member;
    using R = ObjectRequest;
    return std::tuple{Member("channel_id", &R::ChannelID), Member("public_id", &R::PublicID),
                      Member("revision", &R::Revision), Member("zizuz_proof", &R::ZizuzProof)};
  }
};

struct ObjectPermit {
  std::string CacheKey;  // 64 lower-case hex digits
  std::string DisplayName;
  std::int64_t Revision = 0;

  static auto json_members() {
    using base::json::Member;
    using P = ObjectPermit;
    return std::tuple{Member("cache_key", &P::CacheKey), Member("display_name", &P::DisplayName),
                      Member("revision", &P::Revision)};
  }
  friend bool operator==(const ObjectPermit&, const ObjectPermit&) = default;
};

struct Entry {
  channel::Projection Projection;
  std::int64_t Revision = 0;
  std::string ZizuzProof;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("projection", &Entry::Projection),
                      Member("revision", &Entry::Revision),
                      Member("zizuz_proof", &Entry::ZizuzProof)};
  }
};

struct UploadStatusRequest {
  std::string Alias;
  std::string Slug;
  std::string Invitation;  // the recipient's clear token
  std::string UploadID;

  static auto json_members() {
    using base::json::Member;
    using R = UploadStatusRequest;
    return std::tuple{Member("alias", &R::Alias), Member("slug", &R::Slug),
                      Member("invitation", &R::Invitation), Member("upload_id", &R::UploadID)};
  }
};

// A staged file handed out for download. Body must be closed once the
// bytes are sent; closing deletes the staged file.
struct FetchedLeaf {
  std::string CacheKey;
  std::string DisplayName;
  std::int64_t Revision = 0;
  std::int64_t Size = 0;
  std::string MD5;  // 32 lower-case hex digits over the staged bytes
  std::unique_ptr<LeafBody> Body;
};

struct Resolver {
  // Whether server writes are held; may be empty.
  std::function<std::pair<bool, base::Error>()> WritesHeld;
  // Runs an operation as an admitted writer of the storage write gate; may
  // be empty (then fetches stage without the gate).
  std::function<base::Error(const base::Context&, const std::function<base::Error()>&)> WithWrites;
  // Marks staged files in use; may be null.
  storage::Staging* Staging = nullptr;
  std::shared_ptr<const channel::Store> Channels;
  std::shared_ptr<const ContentSource> Source;
  TreeCache* Trees = nullptr;  // may be null: no caching
  // The service's log, one line per call; may be empty. It names each
  // path a listing leaves out because the path rule refuses it, with the
  // share, when the listing is made (not on every visit the cache serves).
  std::function<void(const std::string& line)> Log;
  std::string ZizuzKey;        // at least 32 bytes
  std::string StagingRoot;
  std::int64_t MaxLeafSize = 0;
  std::shared_ptr<const recipientotp::Service> RecipientOTP;  // may be null

  [[nodiscard]] base::Result<Entry> Enter(const base::Context& ctx, const std::string& alias,
                                          const std::string& slug) const;
  [[nodiscard]] base::Result<channel::Projection> Inspect(const std::string& alias,
                                                          const std::string& slug) const;
  [[nodiscard]] base::Result<channel::Projection> InspectAt(const base::Context& ctx,
                                                            const std::string& alias,
                                                            const std::string& slug,
                                                            std::int64_t revision) const;
  [[nodiscard]] base::Result<ObjectPermit> Check(const base::Context& ctx,
                                                 const ObjectRequest& request) const;
  // Stages the object for download (fetch.cpp).
  [[nodiscard]] base::Result<FetchedLeaf> Fetch(const base::Context& ctx,
                                                const ObjectRequest& request) const;
  [[nodiscard]] base::Result<channel::UploadProjection> InspectUpload(
      const std::string& alias, const std::string& slug) const;
  [[nodiscard]] base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const UploadStatusRequest& request) const;
  [[nodiscard]] base::Error RequestRecipientOTP(const base::Context& ctx,
                                                const recipientotp::Request& request) const;
  [[nodiscard]] base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& request) const;

  // Internals, open to tests.
  struct resolved {
    manifest::Object object;
    channel::Record record;
    ObjectPermit permit;
  };
  [[nodiscard]] base::Error validate() const;
  [[nodiscard]] base::Error revalidate(const channel::Record& record) const;
  [[nodiscard]] base::Error revalidateUpload(const channel::UploadRecord& record) const;
  [[nodiscard]] base::Result<std::vector<manifest::Object>> objectsAt(
      const base::Context& ctx, std::int64_t revision, const channel::Record& record) const;
  [[nodiscard]] base::Result<channel::Projection> projectionAt(const base::Context& ctx,
                                                               std::int64_t revision,
                                                               const channel::Record& record) const;
  [[nodiscard]] std::string derivedPublicID(std::string_view channel_id,
                                            std::string_view repo_path) const;
  [[nodiscard]] base::Result<std::string> proof(std::int64_t revision,
                                                const channel::Record& record) const;
  [[nodiscard]] base::Result<resolved> resolveObject(const base::Context& ctx,
                                                     const ObjectRequest& request) const;
  [[nodiscard]] base::Result<FetchedLeaf> fetch(const base::Context& ctx,
                                                const ObjectRequest& request) const;
};

// The two texts a proof digests, written back to back: the declaration in
// its compact form, then the credentials (or null).
base::Result<std::string> proofText(const channel::Record& record);

// The leaf cache key: hex SHA-256 of repository id, path and revision
// joined by NUL bytes; the same for a file whichever share offers it.
std::string LeafCacheKey(std::string_view repo_id, std::string_view repo_path,
                         std::int64_t revision);

// Equal lengths and every byte the same, every byte visited.
bool proofMatches(std::string_view presented, std::string_view expected);

}  // namespace torvex::publicshares::authority
