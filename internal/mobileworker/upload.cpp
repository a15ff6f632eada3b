/*
 * Takes one uploaded file from a byte stream into the repository, so that a repeated request gets
 * the earlier answer instead of a second commit. Upload makes the checks that need no input, takes
 * the request's lock and earlier record through admit, spools and verifies the bytes, looks for a
 * name collision at the head revision and only then commits. The ledger record is written as
 * committing before the commit and as committed after it, which is what a repeat goes by when an
 * answer was lost.
 */
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_runner.hpp"
#include "internal/mobileworker/upload_copy.hpp"

namespace torvex::mobileworker {

namespace v1 = mobile::v1;

const base::Error errPayloadDigest = base::Error::New("payload sha256 mismatch");
const base::Error errPayloadSize = base::Error::New("payload size mismatch");

namespace {

constexpr std::string_view kUploadsDir = "mobile-uploads";

// Sink for the Cat call in collision, which needs the digest of the existing file and not its
// bytes.
base::Error Discard(std::string_view) { return {}; }

v1::UploadObjectResult Answer(std::string_view outcome) {
  v1::UploadObjectResult r;
  r.outcome = std::string(outcome);
  return r;
}

v1::UploadObjectResult TakenAnswer(const Collision& c) {
  v1::UploadObjectResult r = Answer(c.outcome);
  r.existing_sha256 = c.existing_sha256;
  return r;
}

// A committed record stands for one of two answers. For the name-taken-same outcome the payload
// hash doubles as the existing file's hash, because Upload writes such a record only when the two
// were equal.
v1::UploadObjectResult CommittedAnswer(const Record& record) {
  if (record.outcome == v1::kOutcomeNameTakenSame) {
    v1::UploadObjectResult r = Answer(v1::kOutcomeNameTakenSame);
    r.existing_sha256 = record.payload_hash;
    return r;
  }
  v1::UploadObjectResult r = Answer(v1::kOutcomeCommitted);
  r.revision = record.revision;
  r.final_path = record.final_path;
  return r;
}

}  // namespace

bool underMobileUploads(std::string_view parent_path) {
  // Slashes at the ends are forgiven, but the rest must already be in clean form, so
  // "mobile-uploads/../x" is refused rather than resolved. The character after the prefix must be
  // a slash: in "mobile-uploadsx" index 14 holds 'x', so it fails.
  const std::string_view trimmed = trimSlashes(parent_path);
  if (trimmed.find('\\') != std::string_view::npos) return false;
  if (base::CleanPath(trimmed) != trimmed) return false;
  return trimmed == kUploadsDir ||
         (trimmed.starts_with(kUploadsDir) && trimmed.size() > kUploadsDir.size() &&
          trimmed[kUploadsDir.size()] == '/');
}

base::Result<Spooled> spool(const std::string& dir, const base::ByteSource& in,
                            std::int64_t limit) {
  base::Result<TempFile> file = TempFile::Make(dir, "torvex-mobile-spool-");
  if (!file) return base::Fail(file.error());
  // Hashing happens in the same pass as writing, since the source can be read only once.
  base::Sha256Hasher hasher;
  const int fd = file->fd().get();
  base::Result<std::int64_t> copied = copyUploadBytes(
      [&](std::string_view bytes) {
        hasher.update(bytes);
        return base::WriteAll(fd, bytes);
      },
      in, limit);
  if (!copied) return base::Fail(copied.error());
  // Sync and close can both report a write that failed late, so the spool counts as complete only
  // after the two succeed.
  if (::fsync(fd) != 0) return base::Fail(base::SystemError("fsync " + file->path(), errno));
  if (base::Error err = file->fd().close()) return base::Fail(err);
  Spooled out{std::move(*file), base::HexEncode(base::AsBytes(hasher.finish())), *copied};
  return out;
}

base::Result<Collision> collision(const base::Context& ctx, const AppendReader& reader,
                                  const std::string& repo_dir, const std::string& target,
                                  std::int64_t rev, std::string_view digest) {
  base::Result<StatResult> node = reader.Stat(ctx, repo_dir, target, rev);
  if (!node) return base::Fail(node.error());
  if (!node->Found) return Collision{};
  // A directory under the name has no content to hash, so it counts as different with an empty
  // digest.
  if (node->Kind != "file") return Collision{std::string(v1::kOutcomeNameTakenDiff), "", true};
  base::Result<CatResult> existing = reader.Cat(ctx, repo_dir, target, rev, Discard);
  if (!existing) return base::Fail(existing.error());
  const bool same = existing->Sha256 == digest;
  return Collision{std::string(same ? v1::kOutcomeNameTakenSame : v1::kOutcomeNameTakenDiff),
                   existing->Sha256, true};
}

base::Result<Appender::Admitted> Appender::admit(const base::Context& ctx,
                                                 std::string_view client_id,
                                                 std::string_view request_id,
                                                 const std::string& repo_path,
                                                 const Record& intent) const {
  // The lock comes before the ledger lookup; the other way round, two copies of one request could
  // both find no committed record and both go on to commit.
  base::Result<base::Fd> lock = Ledger.lockOperation(request_id);
  if (!lock) return base::Fail(lock.error());
  // The lock's descriptor moves into the returned context, so the caller must do the rest of its
  // work under that context and not the one it passed in.
  Admitted admitted{inheritOperationLock(ctx, std::make_shared<const base::Fd>(std::move(*lock))),
                    std::nullopt};
  base::Result<std::optional<Record>> earlier =
      prior(admitted.ctx, client_id, request_id, repo_path, intent);
  if (!earlier) return base::Fail(earlier.error());
  admitted.earlier = std::move(*earlier);
  return admitted;
}

std::string Appender::spoolDir() const { return SpoolDir.empty() ? tempRoot() : SpoolDir; }

base::Result<v1::UploadObjectResult> Appender::Upload(const base::Context& ctx,
                                                      std::string_view client_id,
                                                      std::string_view request_id,
                                                      const base::ByteSource& in,
                                                      const v1::UploadObjectPayload& p) const {
  base::Result<View> view = Authority->Resolve(ctx, client_id, p.repo_id);
  if (!view) return base::Fail(view.error());
  if (view->Access != "rw") return Answer(v1::kOutcomeAccessRevoked);
  if (p.automatic && view->SharedWrite) return base::Fail(ErrAutomaticShared);
  if (!underMobileUploads(p.parent_path)) return Answer(v1::kOutcomePolicyRejected);
  const std::string target = base::JoinPath(p.parent_path, p.filename);
  const std::string& repo = view->RepoPath;

  // The intent holds what the device asked for and nothing about progress; admit compares it with
  // what is stored under the same request id, and a different intent is an error.
  Record intent;
  intent.operation = "UPLOAD_OBJECT";
  intent.repo_id = p.repo_id;
  intent.path = target;
  intent.payload_hash = p.sha256;
  intent.size = p.size;
  base::Result<Admitted> admitted = admit(ctx, client_id, request_id, repo, intent);
  if (!admitted) return base::Fail(admitted.error());
  const base::Context& op_ctx = admitted->ctx;
  // Only a committed record ends the request here, before any input is read. With any other state
  // the upload goes on to a fresh attempt.
  if (admitted->earlier && admitted->earlier->state == kStateCommitted) {
    return CommittedAnswer(*admitted->earlier);
  }
  if (p.size > kMaxUploadBytes) return Answer(v1::kOutcomePolicyRejected);

  base::Result<Spooled> spooled = spool(spoolDir(), in, p.size);
  if (!spooled) return base::Fail(spooled.error());
  // The digest is checked first, so a cut-off payload reports a digest mismatch. The size error is
  // left for a declared digest that fits the shorter input; surplus bytes have already failed
  // inside spool.
  if (spooled->sha256 != p.sha256) return base::Fail(errPayloadDigest);
  if (spooled->bytes != p.size) return base::Fail(errPayloadSize);

  // The parent check, the collision check and before_revision all use this one revision, so they
  // describe the same state of the repository.
  base::Result<std::int64_t> head = Reader->Youngest(op_ctx, repo);
  if (!head) return base::Fail(head.error());
  if (!p.parent_path.empty()) {
    base::Result<StatResult> parent = Reader->Stat(op_ctx, repo, p.parent_path, *head);
    if (!parent) return base::Fail(parent.error());
    // A parent that does not exist is let through to the committer; only one that exists as
    // something other than a directory stops the upload.
    if (parent->Found && parent->Kind != "directory") return Answer(v1::kOutcomeDestinationGone);
  }
  base::Result<Collision> taken = collision(op_ctx, *Reader, repo, target, *head, p.sha256);
  if (!taken) return base::Fail(taken.error());

  Record record = intent;
  record.request_id = std::string(request_id);
  record.client_id = std::string(client_id);
  if (taken->taken) {
    if (taken->outcome == v1::kOutcomeNameTakenSame) {
      record.state = std::string(kStateCommitted);
      // This is the head at which the equal content was seen, not the revision that added it. A
      // name taken by different content is not recorded at all.
      record.revision = *head;
      record.final_path = target;
      record.outcome = std::string(v1::kOutcomeNameTakenSame);
      record.no_changes = true;
      if (base::Error err = Ledger.Put(record)) return base::Fail(err);
    }
    return TakenAnswer(*taken);
  }

  // This must reach the ledger before the commit starts: if the process dies in between, the
  // record is the only sign that a revision may exist for this request.
  record.state = std::string(kStateCommitting);
  record.before_revision = *head;
  record.recovery_fenced = hasRecoveryFence(*Committer);
  if (base::Error err = Ledger.Put(record)) return base::Fail(err);

  base::Result<std::int64_t> revision =
      Committer->AppendFile(op_ctx, repo, p.parent_path, p.filename, spooled->file.path(),
                            std::string(request_id), p.automatic);
  if (revision) {
    record.state = std::string(kStateCommitted);
    record.revision = *revision;
    record.final_path = target;
    if (base::Error err = Ledger.Put(record)) return base::Fail(err);
    return CommittedAnswer(record);
  }

  // A failed commit may still have landed, or lost the name to another request, so the name is
  // looked up again at the new head. If that lookup fails, the commit's own error is returned.
  base::Result<std::int64_t> now = Reader->Youngest(op_ctx, repo);
  if (!now) return base::Fail(revision.error());
  base::Result<Collision> after = collision(op_ctx, *Reader, repo, target, *now, p.sha256);
  if (!after || !after->taken) return base::Fail(revision.error());
  if (after->outcome != v1::kOutcomeNameTakenSame) return TakenAnswer(*after);
  // The same bytes under the name may be this very commit with its receipt
  // lost; the log tells, and then the answer is the commit itself.
  if (base::Error err = recover(op_ctx, repo, record)) return base::Fail(revision.error());
  // The recover call works on this record in place, so its state now tells whether the revision
  // belongs to this request.
  if (record.state == kStateCommitted) return CommittedAnswer(record);
  return TakenAnswer(*after);
}

}  // namespace torvex::mobileworker
