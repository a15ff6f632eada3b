/*
 * Copies one admitted share file into a staged file and returns it open for reading, with its
 * size, MD5 and cache key. Fetch runs the private fetch directly or inside the WithWrites gate.
 * fetch resolves the request, streams the repository content through boundedLeafWriter, then
 * syncs, closes and reopens the file read-only. Until the reopening succeeds, Staged holds the
 * file and a failure discards it; afterwards the returned body owns it and deletes it on Close.
 */
#include "public-shares/authority/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/confined_dir.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::authority {

const base::Error errLeafTooLarge =
    base::Error::New("public share leaf exceeds authority size limit");

namespace {

base::Error Unavailable(const std::string& detail) {
  return base::Error::Wrapping(storage::ErrUnavailable,
                               storage::ErrUnavailable.text() + ": " + detail);
}

base::Error StagingFailure(const base::Error& cause) {
  return Unavailable("staging: " + cause.text());
}

// A staged file while it is written: its descriptor, path and release.
struct Staged {
  base::Fd file;
  std::string path;
  std::function<void()> release;

  // Closes, deletes and releases; for every way out before the hand-over.
  void Discard() {
    (void)file.close();
    (void)::unlink(path.c_str());
    if (release) release();
  }
};

}  // namespace

// Lets through the part of a chunk that still fits before reporting the limit. With Remaining at
// 10, a chunk of 16 bytes writes 10, sets Remaining to 0 and returns errLeafTooLarge. A file of
// exactly the limit passes, since its last chunk only brings Remaining to 0. A destination failure
// is also stored in WriteError, the limit is not.
base::Error boundedLeafWriter::Write(std::string_view chunk) {
  if (Remaining <= 0) return errLeafTooLarge;
  if (static_cast<std::int64_t>(chunk.size()) > Remaining) {
    const std::string_view head = chunk.substr(0, static_cast<std::size_t>(Remaining));
    Remaining = 0;
    if (base::Error err = Writer(head)) {
      WriteError = err;
      return err;
    }
    return errLeafTooLarge;
  }
  Remaining -= static_cast<std::int64_t>(chunk.size());
  if (base::Error err = Writer(chunk)) {
    WriteError = err;
    return err;
  }
  return {};
}

// Retries a read that a signal interrupted, so callers see only real errors. Zero means the end of
// the file.
base::Result<std::size_t> removeOnClose::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(file_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::SystemError("read " + path_, errno));
  }
}

// The work runs once even if threads race, and the destructor's call after an explicit Close does
// nothing. A file that is already gone is no error, release_ runs even when the removal failed,
// and a close error takes precedence over a removal error.
base::Error removeOnClose::Close() {
  std::call_once(once_, [this] {
    base::Error closed = file_.close();
    base::Error removed;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      removed = base::SystemError("remove " + path_, errno);
    }
    if (release_) release_();
    err_ = closed ? closed : removed;
  });
  return err_;
}

base::Result<FetchedLeaf> Resolver::Fetch(const base::Context& ctx,
                                          const ObjectRequest& request) const {
  if (!WithWrites) return fetch(ctx, request);
  std::optional<FetchedLeaf> leaf;
  // The gate returns only an error, so the staged leaf leaves the callback through the captured
  // optional.
  base::Error err = WithWrites(ctx, [&]() -> base::Error {
    base::Result<FetchedLeaf> staged = fetch(ctx, request);
    if (!staged) return staged.error();
    leaf.emplace(std::move(*staged));
    return {};
  });
  if (!err && leaf) return std::move(*leaf);
  // The gate can report an error after staging succeeded; closing the body then deletes the staged
  // file.
  if (leaf && leaf->Body) (void)leaf->Body->Close();
  // A staging failure already says "unavailable"; it is not said twice.
  if (err.is(ErrNotFound) || err.is(storage::ErrUnavailable)) return base::Fail(err);
  if (!err) err = base::Error::New("write gate ran no staging");
  return base::Fail(Unavailable(err.text()));
}

base::Result<FetchedLeaf> Resolver::fetch(const base::Context& ctx,
                                          const ObjectRequest& request) const {
  if (base::Error err = validate()) return base::Fail(err);
  base::Result<resolved> found = resolveObject(ctx, request);
  if (!found) return base::Fail(ErrNotFound);
  if (!base::IsAbsolute(StagingRoot)) {
    return base::Fail(base::Error::New("public share authority staging root must be absolute"));
  }
  if (base::Error err = durable::MkdirAll(StagingRoot, 0700)) {
    return base::Fail(StagingFailure(err));
  }
  // Space is checked before a staged file exists, so a refusal leaves nothing to discard. An
  // object of unknown size skips the check.
  if (found->object.Size) {
    if (base::Error err = storage::RequireSpace(StagingRoot, *found->object.Size)) {
      return base::Fail(err);
    }
  }

  Staged staged;
  const std::string root = base::CleanPath(StagingRoot);
  if (Staging != nullptr) {
    // The staged path is built from StagingRoot and the name Create returns, so both roots have to
    // be the same directory or the later reopen and unlink would look in the wrong place.
    if (base::CleanPath(Staging->Root) != root) {
      return base::Fail(Unavailable("staging root mismatch"));
    }
    base::Result<storage::StagedFile> file = Staging->Create();
    if (!file) return base::Fail(StagingFailure(file.error()));
    staged =
        Staged{std::move(file->file), base::JoinPath(root, file->name), std::move(file->release)};
  } else {
    base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root);
    if (!dir) return base::Fail(StagingFailure(dir.error()));
    base::Result<storage::TempFile> file = storage::CreateTemp(*dir, storage::kStagingPrefix);
    if (!file) return base::Fail(StagingFailure(file.error()));
    staged = Staged{std::move(file->file), base::JoinPath(root, file->name), {}};
  }
  if (::fchmod(staged.file.get(), 0600) != 0) {
    base::Error err = base::SystemError("chmod " + staged.path, errno);
    staged.Discard();
    return base::Fail(StagingFailure(err));
  }

  base::Md5Hasher md5;
  const int out = staged.file.get();
  boundedLeafWriter sink{[&](std::string_view bytes) -> base::Error {
                           if (base::Error err = base::WriteAll(out, bytes)) return err;
                           // Hashing follows a successful write, so the digest covers only bytes
                           // that reached the staged file.
                           md5.update(bytes);
                           return {};
                         },
                         MaxLeafSize,
                         {}};
  const manifest::Share& share = *found->record.Manifest;
  base::Error cat = Source->Cat(ctx, share.RepoID, found->object.RepoPath, request.Revision,
                                [&](std::string_view bytes) { return sink.Write(bytes); });
  if (cat) {
    staged.Discard();
    // WriteError set means the staged file could not be written, which is reported as unavailable.
    // Otherwise the repository read failed or the limit was hit, and both answer not found.
    if (sink.WriteError) return base::Fail(StagingFailure(sink.WriteError));
    return base::Fail(ErrNotFound);
  }

  struct stat st {};
  base::Error settle;
  // Sync and stat need the open descriptor, so they come before the close. The first failure ends
  // the chain and is kept in settle.
  if (::fsync(out) != 0) {
    settle = base::SystemError("fsync " + staged.path, errno);
  } else if (::fstat(out, &st) != 0) {
    settle = base::SystemError("stat " + staged.path, errno);
  } else {
    settle = staged.file.close();
  }
  // The reader gets a descriptor that cannot write, and O_NOFOLLOW refuses a symbolic link in
  // place of the staged file.
  base::Result<base::Fd> reopened = settle ? base::Result<base::Fd>(base::Fail(settle))
                                           : base::OpenFile(staged.path, O_RDONLY | O_NOFOLLOW);
  if (!reopened) {
    staged.Discard();
    return base::Fail(StagingFailure(reopened.error()));
  }
  FetchedLeaf leaf;
  leaf.CacheKey = std::move(found->permit.CacheKey);
  leaf.DisplayName = std::move(found->permit.DisplayName);
  leaf.Revision = found->permit.Revision;
  leaf.Size = static_cast<std::int64_t>(st.st_size);
  leaf.MD5 = base::HexEncode(base::AsBytes(md5.finish()));
  // Moving release into the body hands over the duty to call it; staged must not be discarded
  // after this point.
  leaf.Body =
      std::make_unique<removeOnClose>(std::move(*reopened), staged.path, std::move(staged.release));
  return leaf;
}

}  // namespace torvex::publicshares::authority
