/*
 * Works through the uploads that are ready, one claim at a time. Reap cleans up first, lists the
 * uploads, and hands each claimed one to process, which takes a private copy, has it scanned, and
 * then either commits it to the channel's repository or keeps it in the trash through reject. Most
 * failures go through fail, which records that the upload needs attention and releases it. An
 * upload leaves the intake only as the last step, so an interrupted one can be taken up again;
 * committedBy and the comparisons in reject recognise work already done.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/uploadworker/errors.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "internal/uploadworker/trash_walk.hpp"
#include "pkg/namingpolicy/policy.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "public-shares/channel/trash_ids.hpp"

namespace torvex::uploadworker {

namespace {

using publicshares::channel::UploadRecord;
using publicshares::channel::UploadStatus;
using publicshares::intake::Record;

const base::Error errCopyChanged = base::Error::New("rejected payload size changed during copy");

// Names the open file rather than a path in the work directory, and holds only while the
// descriptor stays open.
std::string descriptorPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

// Whether the channel record may still take uploads, and names nothing but
// what its own checked declaration names: its realm and slug become paths
// below the repositories and the trash root.
bool activeChannel(const UploadRecord& channel, const Record& record) {
  // Also guards process, which later reads the upload repository from the manifest without another
  // null test.
  if (!channel.Manifest || channel.State != "active") return false;
  const publicshares::manifest::Upload& declaration = *channel.Manifest;
  return !declaration.Validate() && channel.ChannelID == record.ChannelID &&
         channel.OwnerRealm == declaration.OwnerRealm && channel.Slug == declaration.Slug;
}

// The first match wins, which matters because errors can be joined. A lack of room for the work
// copy counts as "storage" just like a full trash.
std::string reasonFor(const base::Error& err) {
  if (err.is(ErrCollision)) return "collision";
  if (err.is(avscan::ErrUnavailable)) return "scanner";
  if (err.is(ErrTrashFull) || err.is(ErrTrashState) || err.is(errWorkSpace)) return "storage";
  if (err.is(errCommitUnconfirmed)) return "confirmation";
  return "operation";
}

}  // namespace

base::Error verifyPayload(int fd, const Record& record) {
  base::Sha256Hasher hasher;
  // Read without a limit, so that extra bytes at the end count and give a size that is not the
  // record's.
  base::Result<std::int64_t> total = readFromStart(fd, std::numeric_limits<std::int64_t>::max(),
                                                   [&](std::string_view chunk) -> base::Error {
                                                     hasher.update(chunk);
                                                     return {};
                                                   });
  if (!total) return total.error();
  if (!isRecordedPayload(*total, hasher, record)) return errDigestMismatch;
  return {};
}

namespace {

// A copy killed before its rename left its temporary file: it is this
// entry's, and no other copy runs while the trash root is owned.
base::Error removeLeftoverCopy(int dir, const std::string& dir_label) {
  struct stat left {};
  // The entry is examined without following a link; a link or a directory under this name is
  // refused, not removed.
  if (::fstatat(dir, kEntryPayloadTemp, &left, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(left.st_mode) || ::unlinkat(dir, kEntryPayloadTemp, 0) != 0) {
      return base::Errorf("{}/{}: cannot replace the leftover copy", dir_label, kEntryPayloadTemp);
    }
  }
  return {};
}

}  // namespace

// Writes under a temporary name and renames at the end, so a copy that was cut short never appears
// as the entry's payload. `size` is the exact length expected.
base::Error copyFile(int source, int dir, const std::string& dir_label, std::int64_t size) {
  if (base::Error err = removeLeftoverCopy(dir, dir_label)) return err;
  // O_EXCL insists on a new file: the leftover was just removed, and anything that has taken the
  // name since makes this fail.
  int raw =
      ::openat(dir, kEntryPayloadTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return base::SystemError("create " + dir_label + "/" + kEntryPayloadTemp, errno);
  base::Fd out(raw);
  // One byte past `size` tells a payload that grew from one that did not.
  base::Error err;
  // The sum saturates because one more than the largest size would overflow. For a size of 14 at
  // most 15 bytes are read, and 15 gives errCopyChanged.
  base::Result<std::int64_t> copied = readFromStart(
      source, repoworker::SaturatingAdd(size, 1),
      [&](std::string_view chunk) -> base::Error { return base::WriteAll(out.get(), chunk); });
  if (!copied) {
    err = copied.error();
  } else if (*copied != size) {
    err = errCopyChanged;
  }
  // The data must be on disk before the final name points to it.
  if (!err && ::fsync(out.get()) != 0) err = base::SystemError("fsync " + dir_label, errno);
  base::Error closed = out.close();
  if (!err) err = closed;
  // After a rename the unlink below finds nothing; after a failure it clears away the partial
  // file.
  if (!err && ::renameat(dir, kEntryPayloadTemp, dir, kEntryPayload) != 0) {
    err = base::SystemError("rename " + dir_label + "/" + kEntryPayloadTemp, errno);
  }
  (void)::unlinkat(dir, kEntryPayloadTemp, 0);
  return err;
}

// An error in the result means that the pass stopped early, with the counts up to that point.
// Trouble with a single upload is normally only counted, and the loop goes on.
std::pair<Result, base::Error> Reaper::Reap(const base::Context& ctx) const {
  Result counts;
  // A relative path would depend on the directory the process was started in.
  for (const std::string* path :
       {&Intake.Root, &ReposRoot, &TrashRoot, &Publisher.SVNMucc, &Publisher.SVNLook}) {
    if (!base::IsAbsolute(*path)) return {counts, ErrIncomplete};
  }
  if (!Channels || !Scanner) return {counts, ErrIncomplete};
  // These three clean-ups run before ListReady so that the list reflects what they changed; a
  // failure in one of them ends the pass before an upload is claimed.
  if (base::Error err = Channels->PurgeUploadOutcomes()) return {counts, err};
  if (base::Error err = PurgeExpired(ctx, now())) return {counts, err};
  if (base::Error err = Intake.ReleaseAbandoned()) return {counts, err};
  base::Result<std::vector<Record>> ready = Intake.ListReady();
  if (!ready) return {counts, ready.error()};
  for (const Record& record : *ready) {
    // Checked between uploads, before the next claim is taken.
    if (base::Error done = ctx.err()) return {counts, done};
    base::Result<publicshares::intake::ClaimLease> lease = Intake.Claim(record.UploadID);
    // Without a claim the upload is not ours to work on, so no outcome is recorded for it.
    if (!lease) {
      ++counts.Failed;
      continue;
    }
    base::Error err = process(ctx, record);
    // Closed whatever the result was, before the next upload is claimed.
    lease->Close();
    if (!err) {
      ++counts.Accepted;
    } else if (err.is(avscan::ErrUnavailable)) {
      // The scanner is needed for the remaining uploads as well, so the pass ends here. This
      // upload is not counted as failed.
      return {counts, err};
    } else if (err.is(ErrTrashFull) || err.is(ErrTrashState)) {
      // A full or unusable trash also ends the pass, but the upload is counted.
      ++counts.Failed;
      return {counts, err};
    } else if (err.is(ErrRejected)) {
      // Process reports a completed rejection as an error value; it is a normal outcome here.
      ++counts.Rejected;
    } else if (err.is(errUnindexed)) {
      // The file is in the repository, so it counts as accepted as well as unindexed: one such
      // upload raises both numbers by one.
      ++counts.Accepted;
      ++counts.Unindexed;
    } else {
      ++counts.Failed;
    }
  }
  return {counts, {}};
}

// Both steps are tried even if the first fails. The original error stays in the joined result, as
// Reap decides by it whether to go on.
base::Error Reaper::fail(const Record& record, const base::Error& err) const {
  UploadStatus status;
  status.UploadID = record.UploadID;
  status.State = "attention";
  status.Reason = reasonFor(err);
  base::Error recorded =
      Channels->RecordUploadOutcome(record.ChannelID, record.TokenSHA256, status);
  base::Error released = Intake.Release(record.UploadID);
  return base::Error::Join({err, recorded, released});
}

base::Error Reaper::process(const base::Context& ctx, const Record& record) const {
  // The link web program's account can write the intake's payload at any
  // time: it is read once, into a copy that only this account can change,
  // and that copy is what is verified, scanned, committed or kept.
  const std::string work_root = reapWorkRoot(TrashRoot);
  base::Result<base::Fd> work = openReapWorkRoot(work_root);
  if (!work) return fail(record, work.error());
  base::Result<base::Fd> intake = Intake.OpenPayload(record.UploadID);
  if (!intake) return fail(record, intake.error());
  // Space is measured on the file system of the work directory, where the copy will be written.
  base::Result<PayloadCopy> payload = PayloadCopy::Take(
      ctx, *std::move(work), intake->get(), record, repoworker::FilesystemCapacity(work_root));
  (void)intake->close();
  if (!payload) return fail(record, payload.error());
  // Only borrowed: `payload` owns the descriptor, and removes the copy when this method returns
  // unless reject has moved it.
  const int fd = payload->fd();
  base::Result<UploadRecord> channel = Channels->GetUpload(record.ChannelID);
  if (!channel) return fail(record, channel.error());
  // Checked before `channel` is used for a path or a repository name.
  if (!activeChannel(*channel, record)) return fail(record, errChannelInactive);

  avscan::ScanResult scan = Scanner->Scan(ctx, descriptorPath(fd));
  // A scan that failed, or gave no verdict, leaves the upload for a later pass instead of letting
  // it through to the commit.
  if (scan.err || scan.verdict == avscan::Unavailable) return fail(record, avscan::ErrUnavailable);

  if (scan.verdict == avscan::Infected) {
    // The trash entry comes first, then the recorded outcome, then the removal from the intake, so
    // the upload is not dropped before its rejected copy is kept.
    if (base::Error err = reject(ctx, record, *channel, *payload, scan.detail)) {
      return fail(record, err);
    }
    UploadStatus status;
    status.UploadID = record.UploadID;
    status.State = "rejected";
    status.Reason = "antivirus";
    if (base::Error err =
            Channels->RecordUploadOutcome(record.ChannelID, record.TokenSHA256, status)) {
      return fail(record, err);
    }
    // Returned without fail, which would record "attention" after the rejection was recorded.
    if (base::Error err = Intake.Remove(record.UploadID)) return err;
    return ErrRejected;
  }

  base::Result<std::string> target =
      namingpolicy::TargetPath(record.OriginalName, record.RelativePath);
  if (!target) return fail(record, target.error());
  const std::string repo = base::JoinPath(ReposRoot, channel->Manifest->UploadRepoID);
  base::Result<bool> present = exists(ctx, repo, *target);
  if (!present) return fail(record, present.error());
  std::int64_t revision = 0;
  // The path can be taken because an earlier pass committed this upload and stopped before
  // finishing. In that case its revision is used and nothing is committed again; another owner of
  // the path is a collision.
  if (*present) {
    base::Result<std::int64_t> ours = committedBy(ctx, repo, *target, record.UploadID);
    if (!ours) return fail(record, ours.error());
    if (*ours == 0) return fail(record, ErrCollision);
    revision = *ours;
  } else {
    // The upload id stored with the revision is what committedBy reads on a later pass.
    base::Result<std::int64_t> committed =
        putFile(ctx, repo, fd, *target, "torvex: accept upload " + record.UploadID,
                {{"torvex:upload-id", record.UploadID},
                 {"torvex:upload-sha256", record.SHA256},
                 {"torvex:upload-channel", record.ChannelID}});
    if (!committed) return fail(record, committed.error());
    revision = *committed;
  }
  const base::Time at = now();
  publicshares::channel::Accepted accepted;
  accepted.ChannelID = record.ChannelID;
  accepted.UploadID = record.UploadID;
  accepted.RepoPath = *target;
  accepted.OriginalName = record.OriginalName;
  accepted.TokenSHA256 = record.TokenSHA256;
  accepted.Size = record.Size;
  accepted.SHA256 = record.SHA256;
  accepted.Revision = revision;
  accepted.AcceptedAt = at;
  // Not returned at once: the commit already stands, so the outcome is still recorded and the
  // upload still removed, and only then are both errors reported as errUnindexed.
  base::Error receipt = Channels->RecordAccepted(accepted);
  UploadStatus status;
  status.UploadID = record.UploadID;
  status.State = "accepted";
  status.RepoPath = *target;
  status.Size = record.Size;
  status.SHA256 = record.SHA256;
  status.Revision = revision;
  base::Error outcome = Channels->RecordUploadOutcome(record.ChannelID, record.TokenSHA256, status);
  // Takes precedence over a receipt or outcome error, which is then not reported.
  if (base::Error err = Intake.Remove(record.UploadID)) return err;
  if (receipt || outcome) return base::Error::Join({errUnindexed, receipt, outcome});
  return {};
}

base::Error Reaper::reject(const base::Context& ctx, const Record& record,
                           const UploadRecord& channel, PayloadCopy& payload,
                           const std::string& detail) const {
  // Held until the end of the method, so the budget check, the placing of the payload and the
  // index happen under one ownership of the trash root.
  base::Result<publicshares::storage::Owner> owner = ownTrash();
  if (!owner) return owner.error();
  const base::ConfinedDir& root = owner->dir();
  // The steps run in a lambda so that an early return from any of them still reaches the Close
  // below.
  base::Error err = [&]() -> base::Error {
    // A full trash is tolerated at this point, because a retry whose payload is already kept needs
    // no room for it. The real size is tested below, only when the payload has yet to be placed.
    if (base::Error budget = checkTrashBudget(ctx, root, 0); budget && !budget.is(ErrTrashFull)) {
      return budget;
    }
    // The first ten characters of an RFC 3339 time are its date, so the path reads
    // slug-channel/YYYY-MM-DD/upload id.
    const std::string rel = channel.Slug + "-" + channel.ChannelID + "/" +
                            base::FormatRFC3339(now()).substr(0, 10) + "/" + record.UploadID;
    const std::string dest = rel + "/" + kEntryPayload;
    base::Result<struct stat> present = root.stat(dest);
    if (!present && !present.error().is(base::ErrNotExist)) return present.error();
    if (!present) {
      if (base::Error budget = checkTrashBudget(ctx, root, record.Size)) return budget;
      if (base::Error made = makeEntryDirectory(root, rel)) return made;
      base::Result<base::Fd> dir = root.open(rel, O_RDONLY | O_DIRECTORY);
      if (!dir) return dir.error();
      const std::string label = base::JoinPath(root.root(), rel);
      // Needed here too: when the move succeeds copyFile never runs, and an old partial copy would
      // stay in the entry.
      if (base::Error err = removeLeftoverCopy(dir->get(), label)) return err;
      base::Result<bool> moved = payload.MoveInto(dir->get(), kEntryPayload);
      if (!moved) return moved.error();
      // The trash is on another file system, so the bytes are copied instead; the work copy then
      // goes with its owner.
      if (!*moved) {
        if (base::Error copied = copyFile(payload.fd(), dir->get(), label, record.Size)) {
          return copied;
        }
      }
    }
    // Opened under its final name and read again, so a payload found from an earlier try is
    // checked just like one placed now, and before an index describes it.
    base::Result<base::Fd> copy = root.open(dest, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!copy) return copy.error();
    if (base::Error verified = verifyPayload(copy->get(), record)) return verified;

    Index index;
    index.UploadID = record.UploadID;
    index.OwnerRealm = channel.OwnerRealm;
    index.OriginalName = record.OriginalName;
    index.Size = record.Size;
    index.SHA256 = record.SHA256;
    index.AVVerdict = detail;
    // Holds the token's SHA-256, not the token.
    index.RecipientToken = record.TokenSHA256;
    index.ReceivedAt = record.ReceivedAt;
    if (base::Error wrote = writeIndex(root, rel, index)) return wrote;
    const std::string repo =
        base::JoinPath(ReposRoot, publicshares::channel::TrashRepositoryID(channel.OwnerRealm));
    const std::string target = rel + "/" + kIndexFile;
    // A retry after a crash that followed the mirror's commit commits nothing
    // new: the same index is there already.
    base::Result<base::Fd> local = root.open(target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!local) return local.error();
    base::Result<std::string> bytes = base::ReadAll(local->get(), kIndexLimit + 1);
    if (!bytes) return bytes.error();
    base::Result<std::string> mirrored =
        Publisher.run(ctx, Publisher.SVNLook, {"cat", repo, target});
    // A failed "cat" is taken to mean there is no mirrored index yet, and one with other bytes is
    // replaced; both go on to putTree.
    if (mirrored && *mirrored == *bytes) return base::Error();
    return putTree(ctx, repo, base::JoinPath(root.root(), target), target,
                   "torvex: reject upload " + record.UploadID);
  }();
  base::Error closed = owner->Close();
  // A failure to give up the trash root is reported only when the steps themselves succeeded, so
  // it cannot hide their error.
  return err ? err : closed;
}

}  // namespace torvex::uploadworker
