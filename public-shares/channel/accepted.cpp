/*
 * Keeps two kinds of JSON record for uploads, in one directory per channel: a receipt named
 * <upload>.json and an outcome named <upload>.outcome.json. The writers check the identifiers,
 * stamp schema and time, and pass the record to atomicJSON. ListAccepted reads receipts back in
 * order of time, and PurgeUploadOutcomes deletes old outcomes. Outcome names end in .json too, so
 * ListAccepted also reads those files and leaves the decision to the schema check in
 * parseAccepted.
 */
#include "public-shares/channel/accepted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/confined_dir.hpp"
#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/stored_file.hpp"

namespace torvex::publicshares::channel {

namespace {

constexpr std::string_view kOutcomeSuffix = ".outcome.json";
// Outcome files above this size are skipped by the purge, not removed.
constexpr std::size_t kMaxPurgedOutcomeBytes = 16384;
constexpr std::size_t kMaxRepoPathBytes = 4096;

// Accepts both letter cases and is true for empty text, so callers check the length as well.
bool isHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// True when the fields that belong to an accepted upload are all unset.
bool noVerdictDetail(const UploadStatus& s) {
  return s.RepoPath.empty() && s.Size == 0 && s.SHA256.empty() && s.Revision == 0;
}

// One channel directory (open as `dir`, named `name` below the handle):
// outcomes more than 7 days old are removed, anything malformed is left.
base::Error purgeUploadOutcomes(const base::ConfinedDir& top, const std::string& name,
                                const base::Fd& dir, base::Time now) {
  // The names come from a listing by path; every look-up, read and removal
  // then goes through the confined handles, so a directory swapped in on the
  // way can only change which names are tried, never where they act.
  const std::string label = base::JoinPath(top.root(), name);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(label);
  if (!entries) return entries.error();
  for (const base::DirEntry& entry : *entries) {
    if (!entry.name.ends_with(kOutcomeSuffix)) continue;
    const std::string stem = entry.name.substr(0, entry.name.size() - kOutcomeSuffix.size());
    // Names whose stem is not an upload id were not written by RecordUploadOutcome and stay.
    if (!validUploadID(stem)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::SystemError("lstat " + base::JoinPath(label, entry.name), errno);
    }
    // The look-up does not follow links, so a link fails the regular-file test and is skipped.
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxPurgedOutcomeBytes) {
      continue;
    }
    const std::string relative = name + "/" + entry.name;
    // The file may have been swapped since the check above: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
    base::Result<base::Fd> file = top.open(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return file.error();
    // Asks for one byte more than the limit, so a file that grew after the check shows up as 16385
    // bytes and is skipped below.
    base::Result<std::string> text = base::ReadAll(file->get(), kMaxPurgedOutcomeBytes + 1);
    if (!text) return text.error();
    base::Result<uploadOutcome> outcome = parseUploadOutcome(*text);
    // The record must agree with its own location: a file copied to another channel or renamed to
    // another upload is left in place.
    if (!outcome || text->size() > kMaxPurgedOutcomeBytes ||
        outcome->Schema != kUploadOutcomeSchema || outcome->ChannelID != name ||
        outcome->UploadID != stem || !validTokenSHA256(outcome->TokenSHA256) ||
        !outcome->status().Valid()) {
      continue;
    }
    // An age of exactly the retention period is still kept, and so is a time in the future, whose
    // age is negative.
    if (outcome->UpdatedAt.is_zero() || now.sub(outcome->UpdatedAt) <= kOutcomeRetention) {
      continue;
    }
    // A file that is already gone counts as removed.
    if (base::Error err = top.unlink(relative); err && !err.is(base::ErrNotExist)) return err;
  }
  return {};
}

}  // namespace

// Channel ids pass through this check too. A canonical UUID holds only hex digits and hyphens, so
// an id that passes forms a single path component.
bool validUploadID(std::string_view id) { return base::IsCanonicalUuid(id); }

bool validTokenSHA256(std::string_view digest) { return digest.size() == 64 && isHex(digest); }

// Each state fixes which other fields may be set, and an unknown state or reason fails.
// "rejected", for example, needs the reason "antivirus" and a zero Size, while "accepted" needs a
// path, a size and a digest but no reason.
bool UploadStatus::Valid() const {
  if (!validUploadID(UploadID)) return false;
  if (State == "pending") return Reason.empty() && noVerdictDetail(*this);
  if (State == "rejected") return Reason == "antivirus" && noVerdictDetail(*this);
  if (State == "attention") {
    return (Reason == "scanner" || Reason == "storage" || Reason == "collision" ||
            Reason == "operation" || Reason == "confirmation") &&
           noVerdictDetail(*this);
  }
  if (State != "accepted") return false;
  // The forbidden set is given with its length of 4 because it contains a NUL; without the length
  // it would end after the backslash.
  return Reason.empty() && !RepoPath.empty() && RepoPath.size() <= kMaxRepoPathBytes &&
         RepoPath.find_first_of(std::string_view("\\\0\r\n", 4)) == std::string::npos &&
         Size > 0 && SHA256.size() == 64 && isHex(SHA256) && Revision >= 0;
}

base::Result<Accepted> parseAccepted(std::string_view text) {
  Accepted accepted;
  if (base::Error err = base::json::Decode(text, accepted, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  // Lenient decoding lets other JSON objects through, so the schema and a non-empty upload id
  // decide whether this is a receipt. The remaining fields are not checked.
  if (accepted.Schema != kAcceptedSchema || accepted.UploadID.empty()) {
    return base::Fail(base::Error::New("upload accepted record is invalid"));
  }
  return accepted;
}

// Checks only that the text decodes; a caller has to validate the fields, as the purge does.
base::Result<uploadOutcome> parseUploadOutcome(std::string_view text) {
  uploadOutcome outcome;
  if (base::Error err = base::json::Decode(text, outcome, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return outcome;
}

// Joins the ids as they are, so separators must have been ruled out beforehand.
std::string Store::acceptedPath(std::string_view channel_id, std::string_view upload_id) const {
  return Root + "/" + kUploadAcceptedDir + "/" + std::string(channel_id) + "/" +
         std::string(upload_id) + ".json";
}

base::Error Store::RecordAccepted(Accepted accepted) const {
  if (base::IsBlank(accepted.ChannelID) || base::IsBlank(accepted.UploadID)) {
    return base::Error::New("accepted record needs a channel and an upload id");
  }
  // Both ids become path components, and a separator would move the file to another directory.
  for (const std::string* id : {&accepted.ChannelID, &accepted.UploadID}) {
    if (id->find_first_of("/\\") != std::string::npos) {
      return base::Error::New("accepted record identifiers must not contain separators");
    }
  }
  // Overwrites whatever schema the caller set, whereas a time given by the caller is kept.
  accepted.Schema = std::string(kAcceptedSchema);
  if (accepted.AcceptedAt.is_zero()) accepted.AcceptedAt = now();
  return atomicJSON(acceptedPath(accepted.ChannelID, accepted.UploadID), 0600, accepted);
}

base::Result<std::vector<Accepted>> Store::ListAccepted(const std::string& channel_id) const {
  const std::string dir = Root + "/" + kUploadAcceptedDir + "/" + channel_id;
  std::vector<Accepted> receipts;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // A channel without a directory has no receipts yet, so the list is empty rather than an
    // error.
    if (entries.error().is(base::ErrNotExist)) return receipts;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    base::Result<std::string> text = readStoredFile(base::JoinPath(dir, entry.name), kRecordLimit);
    // Unreadable or invalid files are passed over, so one bad file does not hide the other
    // receipts.
    if (!text) continue;
    base::Result<Accepted> accepted = parseAccepted(*text);
    if (accepted) receipts.push_back(*std::move(accepted));
  }
  // Equal times are ordered by upload id, so the result does not depend on the directory order.
  std::sort(receipts.begin(), receipts.end(), [](const Accepted& a, const Accepted& b) {
    if (a.AcceptedAt != b.AcceptedAt) return a.AcceptedAt < b.AcceptedAt;
    return a.UploadID < b.UploadID;
  });
  return receipts;
}

base::Error Store::RecordUploadOutcome(const std::string& channel_id,
                                       const std::string& token_sha256,
                                       const UploadStatus& status) const {
  // Valid() also admits "pending", which is excluded separately because only settled states are
  // recorded.
  if (!validUploadID(channel_id) || !validUploadID(status.UploadID) ||
      !validTokenSHA256(token_sha256) || !status.Valid() || status.State == "pending") {
    return base::Error::New("invalid upload outcome");
  }
  uploadOutcome outcome;
  outcome.Schema = std::string(kUploadOutcomeSchema);
  outcome.ChannelID = channel_id;
  outcome.TokenSHA256 = token_sha256;
  outcome.UpdatedAt = now();
  outcome.setStatus(status);
  // The name depends on channel and upload alone, so a later outcome takes the place of an earlier
  // one for the same upload.
  const std::string path = Root + "/" + kUploadAcceptedDir + "/" + channel_id + "/" +
                           status.UploadID + std::string(kOutcomeSuffix);
  return atomicJSON(path, 0600, outcome);
}

base::Error Store::PurgeUploadOutcomes() const {
  const std::string root = base::JoinPath(Root, kUploadAcceptedDir);
  struct stat st {};
  // Uses lstat, so a link in place of the directory is not followed; like any other non-directory
  // it ends the purge with success.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SystemError("lstat " + root, errno);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  base::Result<base::ConfinedDir> top = base::ConfinedDir::Open(root);
  if (!top) return top.error();
  base::Result<std::vector<base::DirEntry>> channels = base::ReadDir(root);
  if (!channels) return channels.error();
  for (const base::DirEntry& entry : *channels) {
    if (!entry.is_dir || !validUploadID(entry.name)) continue;
    base::Result<base::Fd> dir = top->open(entry.name, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error();
    // The first error ends the purge. Outcomes removed up to then stay removed, and a later run
    // starts over from the listing.
    if (base::Error err = purgeUploadOutcomes(*top, entry.name, *dir, now())) return err;
  }
  return {};
}

}  // namespace torvex::publicshares::channel
