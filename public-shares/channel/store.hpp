// The channel store: the records of every public share and upload channel
// under the public share state root.
//
//   channels/<channel_id>.json                  share channel record (Record)
//   slugs/<owner_realm>/<slug>.json             slug reservation of a realm
//   addresses/<alias>/<slug>.json               address reservation of an alias
//   upload-channels/<channel_id>.json           upload channel record
//   upload-accepted/<channel_id>/<upload_id>.json and .outcome.json
//   outbox/, upload-outbox/                     mail jobs (pkg/repoworker)
//
// The store takes no file lock of its own: every record is replaced by a
// rename of a complete file, so readers see a whole old or a whole new
// record; writers in different processes are serialised by their callers
// (the worker's .worker.lock). Share records are read strictly, the others
// leniently; every read is bounded and refuses links, FIFOs and files open
// to group or others.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/share_record.hpp"
#include "public-shares/channel/slug_reservation.hpp"
#include "public-shares/channel/upload_record.hpp"
#include "public-shares/manifest/share.hpp"
#include "public-shares/manifest/upload.hpp"

namespace torvex::publicshares::channel {

extern const base::Error ErrNotFound;        // "public share channel not found"
extern const base::Error ErrForbidden;       // "public share channel is not owned by requester"
extern const base::Error ErrSlugTaken;       // "public share slug cannot be assigned"
extern const base::Error ErrInactive;        // "public share channel is not active"
extern const base::Error ErrRecordConflict;  // "public share channel conflicts with prior operation"
extern const base::Error ErrPolicy;          // "public share request exceeds host policy"

// What the store asks of the service authority. The store never looks into
// the errors: any error is a refusal.
class RepositoryAuthority {
 public:
  virtual ~RepositoryAuthority() = default;
  // The alias of an active realm.
  [[nodiscard]] virtual base::Result<std::string> ActiveRealmAlias(
      const std::string& realm_id) const = 0;
  // The public branding of an active realm.
  [[nodiscard]] virtual base::Result<realmbranding::Branding> ActiveRealmBranding(
      const std::string& realm_id) const = 0;
  // None when the realm is active and owns the active repository.
  [[nodiscard]] virtual base::Error OwnsActiveRepository(const std::string& realm_id,
                                                         const std::string& repo_id) const = 0;
};

// One invitation to mail: the canonical address and its clear token. Never
// stored by the store.
struct Delivery {
  std::string Email;
  std::string Token;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// A record together with the invitations it needs mailed.
template <class R>
struct Issued {
  R record;
  std::vector<Delivery> deliveries;
};

// Read bounds. A share record holds a whole declaration from a ticket of up
// to 2 MiB, which grows when every "<" is stored as a six-byte escape.
inline constexpr std::size_t kShareRecordLimit = 16u << 20;
inline constexpr std::size_t kRecordLimit = 1u << 20;

// The check applied to each record a share or upload operation reads back.
using Permission = std::function<base::Error(const Record&)>;

struct Store {
  std::string Root;  // absolute: the public share state root
  std::shared_ptr<const RepositoryAuthority> Authority;
  std::string TokenKey;  // HMAC key of invitation tokens; at least 32 bytes for writers
  std::int64_t MaxChannelsPerRealm = 0;  // share channels not deleted per realm; 0: no limit
  bool PasswordRequired = false;         // an open share must carry a password
  std::function<base::Time()> Now;       // empty: the system clock
  mutable std::mutex mu;                 // held by every public operation for its whole run

  // Share channels (share_channels.cpp).
  [[nodiscard]] base::Result<Issued<Record>> Create(const std::string& operation_id,
                                                    const std::string& requester_realm,
                                                    manifest::Share declaration) const;
  [[nodiscard]] base::Result<Issued<Record>> UpdateInvitationOptions(
      const std::string& operation_id, const std::string& requester_realm,
      const std::string& channel_id, manifest::Share declaration, bool preserve_password,
      bool manage_invitations) const;
  [[nodiscard]] base::Result<Issued<Record>> Resend(const std::string& operation_id,
                                                    const std::string& requester_realm,
                                                    const std::string& channel_id,
                                                    const manifest::Share& declaration) const;
  [[nodiscard]] base::Result<std::vector<Record>> ListOwned(const std::string& requester_realm,
                                                            const std::string& repo_id) const;
  [[nodiscard]] base::Result<Record> Revoke(const std::string& requester_realm,
                                            const std::string& channel_id) const;
  [[nodiscard]] base::Result<Record> Delete(const std::string& requester_realm,
                                            const std::string& channel_id) const;
  // The operator's view and withdrawal, whoever owns the channel. ListAll:
  // every channel not deleted, newest change first (equal times by channel
  // id); the first file that does not load ends it with its error.
  [[nodiscard]] base::Result<std::vector<Record>> ListAll() const;
  [[nodiscard]] base::Result<Record> DeleteAsOperator(const std::string& channel_id) const;
  // The caller holds mu.
  [[nodiscard]] base::Result<Record> deleteLocked(const std::string& channel_id,
                                                  const Permission& permitted) const;
  // Deletes every channel of the realm that it can read; the number changed.
  // A record that does not load is passed over and reported after the rest
  // (naming its file), so that a removal is retried.
  [[nodiscard]] base::Result<std::int64_t> DeleteRealm(const std::string& owner_realm) const;
  [[nodiscard]] base::Result<Record> load(const std::string& channel_id) const;

  // The realm's channels that are not deleted on the given repositories,
  // in file name order. Every repository must be an active one of the
  // realm, else the whole call is ErrForbidden; no repositories read
  // nothing.
  [[nodiscard]] base::Result<std::vector<Record>> ListOwnedRepositories(
      const base::Context& ctx, const std::string& realm_id,
      const std::vector<std::string>& repo_ids) const;

  // Upload channels (upload_channels.cpp).
  [[nodiscard]] base::Error ReserveAddress(const std::string& channel_id,
                                           const std::string& owner_realm,
                                           const std::string& alias,
                                           const std::string& slug) const;
  [[nodiscard]] base::Result<Issued<UploadRecord>> CreateUpload(
      const std::string& operation_id, const std::string& requester_realm,
      manifest::Upload declaration) const;
  [[nodiscard]] base::Result<Issued<UploadRecord>> UpdateUpload(
      const std::string& operation_id, const std::string& requester_realm,
      const std::string& channel_id, manifest::Upload declaration) const;
  [[nodiscard]] base::Result<Issued<UploadRecord>> ResendUpload(
      const std::string& operation_id, const std::string& requester_realm,
      const std::string& channel_id, const manifest::Upload& declaration) const;
  [[nodiscard]] base::Result<std::vector<UploadRecord>> ListOwnedUploads(
      const std::string& requester_realm, const std::string& authority_repo_id) const;
  [[nodiscard]] base::Result<UploadRecord> RevokeUpload(const std::string& requester_realm,
                                                        const std::string& channel_id) const;
  [[nodiscard]] base::Result<UploadRecord> DeleteUpload(const std::string& requester_realm,
                                                        const std::string& channel_id) const;
  [[nodiscard]] base::Result<UploadRecord> GetUpload(const std::string& channel_id) const;
  [[nodiscard]] base::Result<std::string> OwnerRealmForAlias(const std::string& alias) const;
  [[nodiscard]] base::Result<UploadRecord> loadUpload(const std::string& channel_id) const;

  // The reading half (resolve.cpp). Every failure to resolve an address is
  // ErrNotFound; Load and the projections pass other read errors on. The
  // status takes no lock.
  [[nodiscard]] base::Result<Record> ResolveAddress(const std::string& alias,
                                                    const std::string& channel_slug) const;
  [[nodiscard]] base::Result<Record> Load(const std::string& channel_id) const;
  [[nodiscard]] base::Result<channel::Projection> Projection(const std::string& channel_id) const;
  [[nodiscard]] base::Result<UploadRecord> ResolveUploadAddress(
      const std::string& alias, const std::string& channel_slug) const;
  [[nodiscard]] base::Result<channel::UploadProjection> UploadProjection(
      const std::string& channel_id) const;
  [[nodiscard]] base::Result<UploadStatus> ReadUploadStatus(const std::string& channel_id,
                                                            const std::string& upload_id,
                                                            const std::string& token_hash) const;

  // Receipts and outcomes of uploads (accepted.cpp); no mutex.
  [[nodiscard]] base::Error RecordAccepted(Accepted accepted) const;
  [[nodiscard]] base::Result<std::vector<Accepted>> ListAccepted(
      const std::string& channel_id) const;
  [[nodiscard]] base::Error RecordUploadOutcome(const std::string& channel_id,
                                                const std::string& token_sha256,
                                                const UploadStatus& status) const;
  [[nodiscard]] base::Error PurgeUploadOutcomes() const;
  [[nodiscard]] std::string acceptedPath(std::string_view channel_id,
                                         std::string_view upload_id) const;

  // Shared operations (store.cpp).
  [[nodiscard]] base::Error validate() const;
  [[nodiscard]] base::Time now() const;
  // `value` as an indented record with a final line feed, replacing `path`
  // through ".public-share-*.tmp"; refused before writing when its text is
  // longer than `limit`, which its reader would refuse.
  template <class T>
  [[nodiscard]] base::Error atomicJSON(const std::string& path, mode_t mode, const T& value,
                                       std::size_t limit = kRecordLimit) const {
    base::Result<std::string> text = base::json::EncodeIndented(value);
    if (!text) return text.error();
    text->push_back('\n');
    return atomicBytes(path, mode, *text, limit);
  }
  [[nodiscard]] base::Error atomicBytes(const std::string& path, mode_t mode,
                                        std::string_view bytes, std::size_t limit) const;
  // Share channels of the realm that are not deleted; files that do not load
  // count for nobody.
  [[nodiscard]] base::Result<std::int64_t> channelCount(const std::string& owner_realm) const;
  [[nodiscard]] base::Error ensureReservation(const slugReservation& want) const;
  [[nodiscard]] std::string recordPath(std::string_view channel_id) const;
  [[nodiscard]] std::string slugPath(std::string_view owner_realm, std::string_view slug) const;
  [[nodiscard]] std::string addressPath(std::string_view alias, std::string_view slug) const;
  [[nodiscard]] std::string uploadRecordPath(std::string_view channel_id) const;

  // Share channel internals.
  [[nodiscard]] base::Result<Issued<Record>> update(const std::string& operation_id,
                                                    const std::string& requester_realm,
                                                    const std::string& channel_id,
                                                    manifest::Share declaration,
                                                    bool preserve_password,
                                                    bool manage_invitations) const;
  struct IssuedCredentials {
    std::vector<RecipientCredential> credentials;
    std::vector<Delivery> deliveries;
  };
  [[nodiscard]] base::Result<IssuedCredentials> issueRecipients(
      std::string_view channel_id, std::string_view epoch,
      const std::vector<std::string>& addresses, const std::vector<RecipientCredential>& old,
      std::string_view token_label, const base::Error& duplicate) const;
  // The deliveries of the credentials issued in `epoch`, sorted by address;
  // without an epoch every credential's under its own epoch, in stored order
  // (a re-send).
  [[nodiscard]] std::vector<Delivery> deliveriesForEpoch(
      const Record& record, std::optional<std::string_view> epoch) const;
  [[nodiscard]] std::vector<Delivery> uploadDeliveriesForEpoch(
      const UploadRecord& record, std::optional<std::string_view> epoch) const;
  [[nodiscard]] std::string recipientToken(std::string_view channel_id, std::string_view epoch,
                                           std::string_view email) const;
  [[nodiscard]] std::string uploadRecipientToken(std::string_view channel_id,
                                                 std::string_view epoch,
                                                 std::string_view email) const;
  // Removes the pending jobs of the channels from <Root>/outbox under the
  // outbox lock, so that a claim in progress cannot write one back.
  [[nodiscard]] base::Error removeOutbox(const std::set<std::string>& channel_ids) const;
  [[nodiscard]] base::Error writeRecord(const std::string& path, const Record& record) const;
  [[nodiscard]] base::Error writeUploadRecord(const UploadRecord& record) const;
};

// 7.112's canonical form of an address: trimmed of white space, lower-cased.
std::string canonicalEmail(std::string_view text);

// Whether two declarations have the same compact JSON text.
bool sameDeclaration(const manifest::Share& a, const manifest::Share& b);
bool sameUpload(const manifest::Upload& a, const manifest::Upload& b);

}  // namespace torvex::publicshares::channel
