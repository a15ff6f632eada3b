#include "pkg/repoworker/gui_blob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::repoworker {

const base::Error ErrGUIBlobRootNotAbsolute = base::Error::New("GUI blob root must be absolute");
const base::Error ErrGUIBlobTooLarge = base::Error::New("GUI blob envelope too large");
const base::Error ErrGUIBlobIdentity = base::Error::New("GUI blob identity mismatch");

namespace {

// The realm's stored state; a realm without a file has the empty state.
base::Result<guiblob::State> ReadState(const std::string& path, std::string_view realm_id) {
  guiblob::State state;
  state.realm_id = std::string(realm_id);
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) {
    if (fd.error().is(base::ErrNotExist)) return state;
    return base::Fail(fd.error());
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxGUIBlobFileBytes + 1);
  if (!text) return base::Fail(text.error().wrap("read " + path));
  if (text->size() > kMaxGUIBlobFileBytes) return base::Fail(ErrGUIBlobTooLarge);
  if (base::Error err = base::json::Decode(*text, state, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  if (base::Error err = state.Validate()) return base::Fail(err);
  if (state.realm_id != realm_id || state.conflict) return base::Fail(ErrGUIBlobIdentity);
  return state;
}

// The checks both operations make before touching the disk.
base::Error CheckRealmAndRoot(std::string_view realm_id, const std::string& root) {
  if (base::Result<base::Uuid> id = base::ParseUuid(realm_id); !id) return id.error();
  if (root.empty() || root.front() != '/') return ErrGUIBlobRootNotAbsolute;
  return {};
}

}  // namespace

base::Result<guiblob::State> GUIBlobStore::Exchange(
    const base::Context& ctx, std::string_view realm_id,
    const std::optional<guiblob::Write>& write) const {
  if (base::Error err = CheckRealmAndRoot(realm_id, Root)) return base::Fail(err);
  if (write) {
    if (base::Error err = write->Validate()) return base::Fail(err);
  }
  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);

  const std::string base_path = Root + "/" + std::string(realm_id);
  guiblob::State answer;
  // Holders keep the lock for one read and write only, so the wait is not
  // bounded; an ended context is noticed once the lock is held.
  base::Error err = WithFileLock(base_path + ".lock", [&]() -> base::Error {
    if (base::Error done = ctx.err()) return done;
    base::Result<guiblob::State> state = ReadState(base_path + ".json", realm_id);
    if (!state) return state.error();
    answer = std::move(*state);
    if (!write) return {};
    if (write->expected != answer.version) {
      answer.conflict = true;
      return {};
    }
    if (write->data == answer.data) return {};
    base::Result<base::Uuid> version = base::NewRandomUuid();
    if (!version) return version.error();
    guiblob::State next = answer;
    next.version = version->to_string();
    next.data = write->data;
    // A write measured with its own `expected` can still outgrow the
    // envelope once the longer new version stands in its place; such a
    // state would fail every later read, so it is never stored.
    if (base::Error unreadable = next.Validate()) return unreadable;
    if (base::Error stored = atomicJSON(base_path + ".json", next)) return stored;
    answer = std::move(next);
    return {};
  });
  if (err) return base::Fail(err);
  return answer;
}

base::Error GUIBlobStore::DeleteRealm(std::string_view realm_id) const {
  if (base::Error err = CheckRealmAndRoot(realm_id, Root)) return err;
  if (base::Error err = durable::MkdirAll(Root, 0700)) return err;
  const std::string base_path = Root + "/" + std::string(realm_id);
  return WithFileLock(base_path + ".lock", [&]() -> base::Error {
    const std::string path = base_path + ".json";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::SystemError("remove " + path, errno);
    }
    return durable::SyncDirectory(Root);
  });
}

}  // namespace torvex::repoworker
