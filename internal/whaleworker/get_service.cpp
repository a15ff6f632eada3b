/*
 * Serves downloads out of a cache below Root, where a transfer has a directory with its record and
 * payload, and a lock file beside it. Requests are validated and authorized before the cache is
 * touched. Discover and Quote only ask the source, after clearing out expired transfers.
 * ServeWindow fills the cache on the first window and streams from it on later ones, while Release
 * removes it. Changes to a transfer's directory happen under its lock, and its record is written
 * before its payload.
 */
#include "internal/whaleworker/get_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/journal.hpp"
#include "internal/whaleworker/put_service.hpp"
#include "internal/whaleworker/reservations.hpp"
#include "internal/whaleworker/transfer_lock.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

// 1 << 20 is 1 MiB, the most that is read for one record.
constexpr std::size_t kRecordLimit = 1 << 20;
constexpr std::string_view kStateFile = "state.json";

const base::Error ErrIncomplete = base::Error::New("Vadir GET service is incomplete");
const base::Error ErrInvalidRecord = base::Error::New("invalid Vadir GET cache record");
const base::Error ErrInvalidExpiry = base::Error::New("invalid Vadir GET cache expiry");
const base::Error ErrInvalidCache = base::Error::New("Vadir GET cache is invalid");

// Fills the fields the answers have in common. Transfer id, offset, size and expiry are left for
// the callers that have them.
v1::Result resultOf(const v1::Request& r, std::string_view state) {
  v1::Result out;
  out.generation_id = r.identity.generation_id;
  out.state = std::string(state);
  out.revision = r.revision;
  out.expected_size = r.identity.expected_size;
  out.sha256 = r.identity.sha256;
  return out;
}

// Ties a stored transfer to its client, token, content and revision. Offset and payload size are
// left out because they change from window to window.
bool sameTransfer(const getRecord& rec, std::string_view client_id, const v1::Request& r) {
  return rec.client_id == client_id && rec.transfer_id == r.transfer_id &&
         rec.confirmation_token == r.confirmation_token && rec.identity == r.identity &&
         rec.revision == r.revision;
}

// A path that does not exist is no error for remove_all, so removing twice succeeds.
base::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errorf("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace

// A text that does not parse strictly and a foreign schema give the same error; the parser's own
// detail is dropped.
base::Result<getRecord> DecodeGetRecord(std::string_view text) {
  getRecord record;
  if (base::json::Decode(text, record, base::json::Mode::kStrict) ||
      record.schema != kGetCacheSchema) {
    return base::Fail(ErrInvalidRecord);
  }
  return record;
}

base::Time GetService::now() const { return Now ? Now() : base::Clock::SystemNow(); }
std::string GetService::dir(std::string_view id) const { return base::JoinPath(Root, id); }
// The lock lies next to the directory, "<id>.lock" beside "<id>", so the directory can be deleted
// while the lock is held.
std::string GetService::lockPath(std::string_view id) const {
  return base::JoinPath(Root, std::string(id) + ".lock");
}

// An incomplete service is reported as such. After that a resolver failure, a relative path and an
// unknown access value all become ErrAccessDenied, so the answer does not tell them apart. Reading
// is enough for a download, so "r" and "rw" both pass.
base::Result<std::string> GetService::authorize(const base::Context& ctx,
                                                std::string_view client_id,
                                                std::string_view repo_id) const {
  if (!base::IsAbsolute(Root) || !Authority || !Reservations || !Source) {
    return base::Fail(ErrIncomplete);
  }
  base::Result<RepositoryAccess> access = Authority->ResolveVadir(ctx, client_id, repo_id);
  if (!access || !base::IsAbsolute(access->RepositoryPath) ||
      (access->Access != "r" && access->Access != "rw")) {
    return base::Fail(ErrAccessDenied);
  }
  return access->RepositoryPath;
}

// Three outcomes: an empty optional when there is no record file, an error when it cannot be read
// or decoded, else the record. Callers must check both layers.
base::Result<std::optional<getRecord>> GetService::load(std::string_view transfer_id) const {
  base::Result<std::string> text =
      base::ReadRecordFile(base::JoinPath(dir(transfer_id), kStateFile), kRecordLimit);
  if (!text) {
    if (text.error().is(base::ErrNotExist)) return std::optional<getRecord>();
    return base::Fail(text.error());
  }
  base::Result<getRecord> record = DecodeGetRecord(*text);
  if (!record) return base::Fail(record.error());
  return std::optional<getRecord>(std::move(*record));
}

base::Error GetService::writeGetRecord(const getRecord& record) const {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text.error();
  const std::string bytes = *text + "\n";
  // What is stored must read back.
  if (!DecodeGetRecord(bytes)) return ErrInvalidRecord;
  durable::ReplaceOptions options;
  options.temp_prefix = ".state-";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(base::JoinPath(dir(record.transfer_id), kStateFile), bytes, options);
}

// Both removals are carried out even if the first fails, and their errors are joined. The callers
// hold the transfer's lock.
base::Error GetService::removeTransfer(std::string_view transfer_id) const {
  return base::Error::Join(
      {removeAll(dir(transfer_id)), Reservations->Release(GetReservationID(transfer_id))});
}

// Sweeps Root in two passes per transfer: a cheap look without the lock, then a second look under
// it before anything is deleted. A failed removal ends the sweep and with it the request that
// started it.
base::Error GetService::pruneExpired(const base::Context& ctx) const {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Root);
  if (!entries) {
    // Root is made by the first window or release, so before that there is nothing to prune.
    if (entries.error().is(base::ErrNotExist)) return {};
    return entries.error();
  }
  const base::Time started = now();
  // Empty means the expiry cannot be parsed, which the callers treat as "keep". The limit itself
  // counts as expired: with expires_at equal to `at`, `*expiry > at` is false and the result true.
  auto expired = [](const getRecord& rec, base::Time at) -> std::optional<bool> {
    base::Result<base::Time> expiry = base::ParseRFC3339(rec.expires_at);
    if (!expiry) return std::nullopt;
    return !(*expiry > at);
  };
  for (const base::DirEntry& e : *entries) {
    // Passes over the lock files and whatever else is not a transfer's directory.
    if (!e.is_dir || !base::IsCanonicalUuid(e.name)) continue;
    base::Result<std::optional<getRecord>> rec = load(e.name);
    // A damaged record or expiry fails only its own transfer's requests.
    if (!rec) continue;
    if (*rec) {
      std::optional<bool> gone = expired(**rec, started);
      if (!gone || !*gone) continue;
    }
    // Record-less or expired: look again under the transfer's lock, since a
    // first window may be writing its record right now.
    base::Error err = WithRemovableLock(ctx, lockPath(e.name), [&](bool& remove) -> base::Error {
      base::Result<std::optional<getRecord>> again = load(e.name);
      if (!again) return {};
      // A window may have renewed the record since the first look, so the expiry is compared again
      // with a fresh time. If there is still no record, the directory is a leftover and goes.
      if (*again) {
        std::optional<bool> gone = expired(**again, now());
        if (!gone || !*gone) return {};
      }
      base::Error removed = removeTransfer(e.name);
      // Set only when directory and reservation are both gone, so a failed removal does not give
      // up the lock file.
      remove = !removed;
      return removed;
    });
    if (err) return err;
  }
  return {};
}

// Needs the transfer's lock and an existing Root. A new record exists in memory only, with an
// empty expiry; ServeWindow fills that in and stores it.
base::Result<getRecord> GetService::loadOrCreate(std::string_view client_id,
                                                 const v1::Request& request) const {
  base::Result<std::optional<getRecord>> stored = load(request.transfer_id);
  if (!stored) return base::Fail(stored.error());
  if (*stored) {
    // A known transfer id with another client, token, identity or revision is refused, not
    // overwritten.
    if (!sameTransfer(**stored, client_id, request)) return base::Fail(ErrGenerationConflict);
    return **stored;
  }
  getRecord fresh{std::string(kGetCacheSchema),    std::string(client_id), request.transfer_id,
                  request.confirmation_token,      request.identity,       request.revision,
                  ""};
  const std::string d = dir(request.transfer_id);
  // An existing directory is accepted, since an earlier attempt may have stopped before its record
  // was written.
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::SystemError("mkdir " + d, errno));
  }
  return fresh;
}

// Builds the payload under a temporary name and renames it once size and digest match, so the
// final name never stands for a half-written file. The temporary file is in the same directory,
// which keeps the rename within one filesystem.
base::Error GetService::materialize(const base::Context& ctx, const std::string& repository_path,
                                    const v1::Request& request, const std::string& payload) const {
  base::Result<std::string> random = base::RandomBytes(8);
  if (!random) return random.error();
  const std::string temp =
      base::JoinPath(dir(request.transfer_id), ".payload-" + base::HexEncode(*random) + ".tmp");
  // O_EXCL makes sure the name is new. The file is created empty with mode 0600 and closed,
  // because the source gets a path and not a descriptor.
  base::Result<base::Fd> created =
      base::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created) return created.error();
  if (base::Error err = created->close()) {
    ::unlink(temp.c_str());
    return err;
  }
  // Removes the temporary file on every return below. After a successful rename the old name is
  // gone and the unlink finds nothing.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{temp};
  if (base::Error err =
          Source->Materialize(ctx, repository_path, request.revision, temp, request.identity)) {
    return err;
  }
  // Measured from the file itself after the source is done, so the source's word is not relied on.
  base::Result<std::pair<std::string, std::int64_t>> digest = digestFile(temp);
  if (!digest) return digest.error();
  if (digest->second != request.identity.expected_size ||
      digest->first != request.identity.sha256) {
    return ErrDigestMismatch;
  }
  if (::rename(temp.c_str(), payload.c_str()) != 0) {
    return base::SystemError("rename " + temp, errno);
  }
  return syncDir(dir(request.transfer_id));
}

GetAnswer GetService::Discover(const base::Context& ctx, std::string_view client_id,
                               const v1::Request& request) const {
  if (request.operation != v1::op::kGetDiscover) {
    return {{}, base::Error::New("not a Vadir GET discovery")};
  }
  if (base::Error err = v1::ValidateRequest(request)) return {{}, err};
  base::Result<std::string> repo = authorize(ctx, client_id, request.identity.logical_repo_id);
  if (!repo) return {{}, repo.error()};
  if (base::Error err = pruneExpired(ctx)) return {{}, err};
  auto found = Source->Discover(ctx, *repo, request.identity.logical_repo_id,
                                request.identity.logical_path, request.revision);
  if (!found) return {{}, found.error()};
  // A copy with the identity and revision the source found, so the result reports those and not
  // the ones asked for.
  v1::Request answered = request;
  answered.identity = found->first;
  answered.revision = found->second;
  v1::Result result = resultOf(answered, v1::state::kAwaitingConfirmation);
  result.identity = found->first;
  return {result, {}};
}

// Asks the source about the given identity and revision; no transfer directory or reservation is
// made here.
GetAnswer GetService::Quote(const base::Context& ctx, std::string_view client_id,
                            const v1::Request& request) const {
  if (request.operation != v1::op::kGetQuote) return {{}, base::Error::New("not a Vadir GET quote")};
  if (base::Error err = v1::ValidateRequest(request)) return {{}, err};
  base::Result<std::string> repo = authorize(ctx, client_id, request.identity.logical_repo_id);
  if (!repo) return {{}, repo.error()};
  if (base::Error err = pruneExpired(ctx)) return {{}, err};
  if (base::Error err = Source->Quote(ctx, *repo, request.revision, request.identity)) {
    return {{}, err};
  }
  return {resultOf(request, v1::state::kAwaitingConfirmation), {}};
}

// Everything from the record to the last streamed byte runs under the transfer's lock, so neither
// Release nor pruning can take the payload away in between.
GetAnswer GetService::ServeWindow(const base::Context& ctx, std::string_view client_id,
                                  const v1::Request& request, const WindowWriter& writer) const {
  if (request.operation != v1::op::kGetWindow || !writer) {
    return {{}, base::Error::New("not a Vadir GET window")};
  }
  if (base::Error err = v1::ValidateRequest(request)) return {{}, err};
  base::Result<std::string> repo = authorize(ctx, client_id, request.identity.logical_repo_id);
  if (!repo) return {{}, repo.error()};
  // Must come before the lock, whose file lies in Root, and before loadOrCreate, which makes just
  // one directory level.
  if (base::Error err = durable::MkdirAll(Root, 0700)) return {{}, err};
  if (base::Error err = pruneExpired(ctx)) return {{}, err};

  v1::Result result;
  // The removal flag is left alone: the cache stays for further windows until it is released or
  // expires.
  base::Error err = WithRemovableLock(ctx, lockPath(request.transfer_id), [&](bool&) -> base::Error {
    base::Result<getRecord> record = loadOrCreate(client_id, request);
    if (!record) return record.error();
    // Reserved again for each window under the same id, and the returned expiry goes into the
    // record. It comes before materialize so that the space is claimed before the bytes are
    // written. If it is refused on a first window, the directory left without a record is cleared
    // by a later prune.
    auto [space, reserve_err] = Reservations->Reserve(
        ctx, GetReservationID(request.transfer_id), request.identity.expected_size, now());
    if (reserve_err) return reserve_err;
    record->expires_at = base::FormatRFC3339(space.expires_at);
    // Stored before the payload is built, so an interrupted build leaves a record with an expiry
    // that pruning can act on.
    if (base::Error e = writeGetRecord(*record)) return e;
    const std::string payload = base::JoinPath(dir(request.transfer_id), kPayloadReady);
    struct stat st{};
    // lstat does not follow links: a link counts as present here and is then refused by
    // O_NOFOLLOW. A payload under this name had its digest checked before the rename, so later
    // windows check only type and size.
    if (::lstat(payload.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::SystemError("lstat " + payload, errno);
      if (base::Error e = Source->Quote(ctx, *repo, request.revision, request.identity)) return e;
      if (base::Error e = materialize(ctx, *repo, request, payload)) return e;
    }
    base::Result<base::Fd> fd = base::OpenFile(payload, O_RDONLY | O_NOFOLLOW);
    if (!fd) return fd.error();
    // Checked on the open descriptor, so it holds for the very file that is streamed.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != request.identity.expected_size) {
      return ErrInvalidCache;
    }
    result = resultOf(request, v1::state::kMaterializing);
    result.transfer_id = request.transfer_id;
    result.offset = request.offset;
    result.payload_size = request.payload_size;
    result.expires_at = record->expires_at;
    // The descriptor belongs to this function and is closed right after the call, so the writer
    // must not keep it. A close error is reported along with the writer's.
    base::Error written = writer(result, FileWindow{fd->get(), request.offset, request.payload_size});
    return base::Error::Join({written, fd->close()});
  });
  // The result may be filled in although `err` is set, so callers must look at the error first.
  return {result, err};
}

// A missing record is no failure: a leftover directory and reservation are still removed and the
// state is "local". A record of another client or token stops it before anything is deleted.
GetAnswer GetService::Release(const base::Context& ctx, std::string_view client_id,
                              const v1::Request& request) const {
  if (request.operation != v1::op::kGetRelease) {
    return {{}, base::Error::New("not a Vadir GET release")};
  }
  if (base::Error err = v1::ValidateRequest(request)) return {{}, err};
  base::Result<std::string> repo = authorize(ctx, client_id, request.identity.logical_repo_id);
  if (!repo) return {{}, repo.error()};
  if (base::Error err = durable::MkdirAll(Root, 0700)) return {{}, err};
  v1::Result result = resultOf(request, v1::state::kLocal);
  result.transfer_id = request.transfer_id;
  base::Error err =
      WithRemovableLock(ctx, lockPath(request.transfer_id), [&](bool& remove) -> base::Error {
        base::Result<std::optional<getRecord>> stored = load(request.transfer_id);
        if (!stored) return stored.error();
        if (*stored) {
          const getRecord& rec = **stored;
          if (rec.schema != kGetCacheSchema || !sameTransfer(rec, client_id, request)) {
            return ErrGenerationConflict;
          }
        }
        base::Error removed = removeTransfer(request.transfer_id);
        remove = !removed;
        return removed;
      });
  return {result, err};
}

}  // namespace torvex::whaleworker
