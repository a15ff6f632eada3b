// The reading half of the store: addresses, projections and upload status.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/confined_dir.hpp"
#include "base/files.hpp"
#include "base/hmac.hpp"
#include "base/strings.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/upload_status.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::channel {

const base::Error ErrInvalidUploadReceipt = base::Error::New("invalid upload receipt");
// Used for a receipt that turns out longer than the limit while it is being read.
const base::Error ErrOversizedUploadReceipt = base::Error::New("oversized upload receipt");

namespace {

// An address a visitor may ask for: one that `Path` accepts and whose alias
// cannot name anything but a directory below addresses/.
bool askableAddress(std::string_view alias, std::string_view slug) {
  // Runs before any path is built, so a refused address never reaches the file system.
  if (!slug::Path(alias, slug)) return false;
  // File calls end a name at the first NUL, so a slug of "abc", NUL, "x" would open "abc" without
  // the .json ending. The aliases "." and ".." would name addresses/ itself or its parent.
  return alias != "." && alias != ".." && alias.find('\0') == std::string_view::npos &&
         slug.find('\0') == std::string_view::npos;
}

// The reservation at addresses/<alias>/<slug>.json, read through a handle
// confined to addresses/ and bound to that address; ErrNotFound whatever
// the cause.
base::Result<slugReservation> readAddress(const std::string& root, std::string_view alias,
                                          std::string_view slug) {
  if (!askableAddress(alias, slug)) return base::Fail(ErrNotFound);
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root + "/addresses");
  if (!dir) return base::Fail(ErrNotFound);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type is
  // checked. O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  base::Result<base::Fd> fd = dir->open(std::string(alias) + "/" + std::string(slug) + ".json",
                                        O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Fail(ErrNotFound);
  struct stat st {};
  // The checks use the open handle, so they describe the very file that is read below. Any group
  // or other permission refuses it: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and does not.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      static_cast<std::uint64_t>(st.st_size) > kRecordLimit) {
    return base::Fail(ErrNotFound);
  }
  // One byte more than the limit is requested, so a file that grew after fstat shows up as too
  // long instead of being cut off silently.
  base::Result<std::string> text = base::ReadAll(fd->get(), kRecordLimit + 1);
  if (!text || text->size() > kRecordLimit) return base::Fail(ErrNotFound);
  base::Result<slugReservation> held = parseSlugReservation(*text);
  // The content must repeat the address asked for, so a reservation file copied or moved to
  // another alias or slug does not resolve there.
  if (!held || held->Schema != kSlugReservationSchema || held->Alias != alias ||
      held->Slug != slug) {
    return base::Fail(ErrNotFound);
  }
  return held;
}

// An inactive or removed realm makes its channels invisible.
base::Result<realmbranding::Branding> activeBranding(
    const std::shared_ptr<const RepositoryAuthority>& authority, const std::string& realm) {
  // A store without an authority is treated like an inactive realm, so nothing is projected.
  base::Result<realmbranding::Branding> branding =
      authority ? authority->ActiveRealmBranding(realm)
                : base::Result<realmbranding::Branding>(base::Fail(ErrNotFound));
  if (!branding) return base::Fail(ErrNotFound);
  return branding;
}

}  // namespace

// The caller supplies the two errors, so each kind of file can report its own. Failures to open
// the directory or to read keep their own error, and callers rely on that to tell a missing file
// from a damaged one.
base::Result<std::string> readConfinedRegular(const std::string& directory, std::string_view name,
                                              std::size_t limit, const base::Error& not_regular,
                                              const base::Error& oversized) {
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(directory);
  if (!dir) return base::Fail(dir.error());
  base::Result<base::Fd> fd = dir->open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // A link as the last name is refused by the handle.
    struct stat st {};
    // This second look only chooses the error and reads no content. A missing name keeps
    // ErrNotExist, which ReadUploadStatus needs to go on to the next file.
    if (!fd.error().is(base::ErrNotExist) &&
        ::fstatat(dir->fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return base::Fail(not_regular);
    }
    return base::Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(base::SystemError("stat " + directory + "/" + std::string(name), errno));
  }
  // A size already above the limit is reported as not_regular. The oversized error is left for a
  // file that grows between this check and the read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return base::Fail(not_regular);
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), limit + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > limit) return base::Fail(oversized);
  return text;
}

base::Result<std::string> readUploadReceiptBytes(const std::string& directory,
                                                 std::string_view name) {
  return readConfinedRegular(directory, name, kUploadReceiptLimit, ErrInvalidUploadReceipt,
                             ErrOversizedUploadReceipt);
}

// The reservation leads to a channel id, and the record must then point back to the same alias and
// slug, in its own fields and in its declaration. A reservation whose record is absent, revoked or
// deleted gives ErrNotFound, so a visitor cannot tell these apart.
base::Result<Record> Store::ResolveAddress(const std::string& alias,
                                           const std::string& channel_slug) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<slugReservation> held = readAddress(Root, alias, channel_slug);
  if (!held) return base::Fail(held.error());
  base::Result<Record> record = load(held->ChannelID);
  if (!record || record->State != "active" || !record->Manifest || record->Alias != alias ||
      record->Slug != channel_slug || record->Manifest->Slug != channel_slug) {
    return base::Fail(ErrNotFound);
  }
  return record;
}

// The public methods take the mutex and then call load, which takes none. A std::mutex must not be
// locked twice by one thread, so code that already holds it has to call load, not this method.
base::Result<Record> Store::Load(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  return load(channel_id);
}

base::Result<channel::Projection> Store::Projection(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<Record> record = load(channel_id);
  if (!record) return base::Fail(record.error());
  // The branding is looked up on every call, so a realm that becomes inactive hides its channels
  // without any change to their records.
  base::Result<realmbranding::Branding> branding = activeBranding(Authority, record->OwnerRealm);
  if (!branding) return base::Fail(branding.error());
  return project(*record, *branding);
}

base::Result<UploadRecord> Store::ResolveUploadAddress(const std::string& alias,
                                                       const std::string& channel_slug) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<slugReservation> held = readAddress(Root, alias, channel_slug);
  if (!held) return base::Fail(held.error());
  // Shares and uploads keep their reservations in the same addresses/ tree. An id that does not
  // load as an upload record ends as ErrNotFound.
  base::Result<UploadRecord> record = loadUpload(held->ChannelID);
  if (!record || record->State != "active" || !record->Manifest || record->Alias != alias ||
      record->Slug != channel_slug || record->Manifest->Slug != channel_slug) {
    return base::Fail(ErrNotFound);
  }
  return record;
}

base::Result<channel::UploadProjection> Store::UploadProjection(
    const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<UploadRecord> record = loadUpload(channel_id);
  if (!record) return base::Fail(record.error());
  base::Result<realmbranding::Branding> branding = activeBranding(Authority, record->OwnerRealm);
  if (!branding) return base::Fail(branding.error());
  return projectUpload(*branding, *record);
}

// Looks for an accepted receipt first and an outcome second, so acceptance wins if both exist.
// With neither file the upload is pending.
base::Result<UploadStatus> Store::ReadUploadStatus(const std::string& channel_id,
                                                   const std::string& upload_id,
                                                   const std::string& token_hash) const {
  // The ids become parts of a file path below, so they are checked before it is built.
  if (!validUploadID(channel_id) || !validUploadID(upload_id) || !validTokenSHA256(token_hash)) {
    return base::Fail(ErrNotFound);
  }
  const std::string dir = Root + "/" + kUploadAcceptedDir + "/" + channel_id;
  base::Result<Accepted> receipt = readUploadReceipt<Accepted>(dir, upload_id + ".json");
  if (receipt) {
    // The hash comparison takes the same time wherever the first difference lies. A wrong token
    // gives the same answer as an unknown upload.
    if (receipt->Schema != kAcceptedSchema || receipt->ChannelID != channel_id ||
        receipt->UploadID != upload_id ||
        !base::ConstantTimeEqual(receipt->TokenSHA256, token_hash)) {
      return base::Fail(ErrNotFound);
    }
    UploadStatus status{upload_id,       "accepted",       "", receipt->RepoPath, receipt->Size,
                        receipt->SHA256, receipt->Revision};
    if (!status.Valid()) return base::Fail(ErrNotFound);
    return status;
  }
  // Only a missing receipt leads on to the outcome file. A damaged or unreadable one is returned
  // as an error, so it is not mistaken for a pending upload.
  if (!receipt.error().is(base::ErrNotExist)) return base::Fail(receipt.error());
  base::Result<uploadOutcome> outcome =
      readUploadReceipt<uploadOutcome>(dir, upload_id + ".outcome.json");
  if (!outcome) {
    if (!outcome.error().is(base::ErrNotExist)) return base::Fail(outcome.error());
    // There is no stored hash to compare the token with at this point, so the answer depends only
    // on both files being absent.
    UploadStatus pending;
    pending.UploadID = upload_id;
    pending.State = "pending";
    return pending;
  }
  // An outcome is still shown at exactly UpdatedAt plus kOutcomeRetention and is gone after that
  // moment. A zero time is refused outright.
  if (outcome->Schema != kUploadOutcomeSchema || outcome->ChannelID != channel_id ||
      outcome->UploadID != upload_id ||
      !base::ConstantTimeEqual(outcome->TokenSHA256, token_hash) || !outcome->status().Valid() ||
      outcome->UpdatedAt.is_zero() || outcome->UpdatedAt.add(kOutcomeRetention) < now()) {
    return base::Fail(ErrNotFound);
  }
  return outcome->status();
}

}  // namespace torvex::publicshares::channel
