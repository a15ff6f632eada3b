#include "internal/serverinstall/state/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"

namespace torvex::serverinstall::state {

std::function<uid_t()> effectiveUID = [] { return ::geteuid(); };

namespace {

const base::Error ErrInvalidJournal = base::Error::New("invalid installer transaction journal");

base::Error Unsafe(const std::string& path) {
  return base::Errorf("unsafe installer state {}", path);
}

bool TrustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == effectiveUID(); }

// The state directory, or none when it does not exist. An empty setting is
// the working directory.
base::Result<std::optional<base::Fd>> OpenDir(const std::string& setting) {
  const std::string dir = setting.empty() ? "." : setting;
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<base::Fd>();
    if (errno == ELOOP || errno == ENOTDIR) return base::Fail(Unsafe(dir));
    return base::Fail(base::SystemError("open " + dir, errno));
  }
  base::Fd handle(fd);
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return base::Fail(base::SystemError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || !TrustedOwner(st) || (st.st_mode & 022) != 0) {
    return base::Fail(Unsafe(dir));
  }
  return std::optional<base::Fd>(std::move(handle));
}

// The text of a file in the state directory, or none when it is missing.
base::Result<std::optional<std::string>> ReadFile(const std::string& dir, std::string_view name) {
  const std::string path = base::JoinPath(dir, name);
  base::Result<std::optional<base::Fd>> handle = OpenDir(dir);
  if (!handle) return base::Fail(handle.error());
  if (!*handle) return std::optional<std::string>();
  int fd = -1;
  do {
    fd = ::openat((*handle)->get(), std::string(name).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return base::Fail(Unsafe(path));
    return base::Fail(base::SystemError("open " + path, errno));
  }
  base::Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode) || !TrustedOwner(st) || (st.st_mode & 077) != 0) {
    return base::Fail(Unsafe(path));
  }
  base::Result<std::string> text = base::ReadAll(file.get(), std::numeric_limits<std::size_t>::max());
  if (!text) return base::Fail(text.error().wrap("read " + path));
  return std::optional<std::string>(std::move(*text));
}

template <class T>
base::Error WriteFile(const std::string& dir, std::string_view name, std::string_view prefix,
                      const T& record) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text.error();
  *text += '\n';
  if (!dir.empty()) {
    if (base::Error err = durable::MkdirAll(dir, 0755)) return err;
  }
  base::Result<std::optional<base::Fd>> handle = OpenDir(dir);
  if (!handle) return handle.error();
  if (!*handle) return base::SystemError("open " + dir, ENOENT);
  durable::ReplaceOptions options;
  options.temp_prefix = std::string(prefix);
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  return durable::ReplaceFileAt((*handle)->get(), dir, std::string(name), *text, options);
}

// Removes `name` from the state directory, durably; a missing one counts as
// removed.
base::Error RemoveFile(const std::string& state_dir, std::string_view file) {
  base::Result<std::optional<base::Fd>> handle = OpenDir(state_dir);
  if (!handle) return handle.error();
  if (!*handle) return {};
  const std::string name(file);
  if (::unlinkat((*handle)->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + base::JoinPath(state_dir, name), errno);
  }
  if (::fsync((*handle)->get()) != 0) return base::SystemError("fsync " + state_dir, errno);
  return {};
}

}  // namespace

base::Result<State> Load(const std::string& state_dir) {
  base::Result<std::optional<std::string>> text = ReadFile(state_dir, kStateFile);
  if (!text) return base::Fail(text.error());
  State state;
  if (!*text) return state;
  if (base::Error err = base::json::Decode(**text, state, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return state;
}

base::Error Save(const std::string& state_dir, const State& state) {
  return WriteFile(state_dir, kStateFile, ".state-", state);
}

base::Result<std::optional<Transaction>> LoadTransaction(const std::string& state_dir) {
  base::Result<std::optional<std::string>> text = ReadFile(state_dir, kTransactionFile);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<Transaction>();
  Transaction t;
  if (base::Error err = base::json::Decode(**text, t, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  if (!t.Valid()) return base::Fail(ErrInvalidJournal);
  return std::optional<Transaction>(std::move(t));
}

base::Error SaveTransaction(const std::string& state_dir, const Transaction& transaction) {
  if (!transaction.Valid()) return ErrInvalidJournal;
  return WriteFile(state_dir, kTransactionFile, ".transaction-", transaction);
}

base::Error RemoveTransaction(const std::string& state_dir) {
  return RemoveFile(state_dir, kTransactionFile);
}

base::Error Remove(const std::string& state_dir) { return RemoveFile(state_dir, kStateFile); }

std::string NowStamp(const base::Clock& clock) {
  const std::string text = base::FormatRFC3339(clock.now().truncate_to_seconds());
  std::string stamp;
  for (char c : text) {
    if (c != '-' && c != ':') stamp += c;
  }
  return stamp;
}

}  // namespace torvex::serverinstall::state
