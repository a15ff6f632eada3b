/*
 * Asks a running helper to stop through a small file, and cancels its command if it does not end
 * in time. nativePullMailbox creates the file, starts a watcher thread and returns the environment
 * entries that carry the path and token. The pause signal makes the watcher overwrite the first
 * byte; after the grace period it calls cancel. Watch brings both events to that thread, and the
 * shared flags record how far it got. The caller runs finish to join the watcher and remove the
 * file before it reads the flags.
 */
#include "pkg/client/native_pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"

namespace torvex::client {

const base::Error ErrPullPaused =
    base::Error::New("pull paused; resume requires working-copy reconciliation");

namespace {

struct CancelEntry {
  std::int64_t code = 0;
  static auto json_members() { return std::tuple{base::json::Member("code", &CancelEntry::code)}; }
};

struct CancelReceipt {
  bool ok = false;
  std::vector<CancelEntry> errors;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("ok", &CancelReceipt::ok), Member("errors", &CancelReceipt::errors)};
  }
};

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// What the watcher waits for; the context callbacks only set and notify.
struct Watch {
  std::mutex mu;
  // The waits that take a stop_token exist only on condition_variable_any.
  std::condition_variable_any cv;
  bool signal = false;     // guarded by mu
  bool ctx_ended = false;  // guarded by mu
};

}  // namespace

base::Result<base::Fd> createPullMailboxFile(const std::string& path, std::string_view token) {
  base::Result<base::Fd> fd =
      base::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fd;
  base::Error err = base::WriteAll(fd->get(), "0" + std::string(token));
  if (!err && ::fsync(fd->get()) != 0) err = base::SystemError("fsync " + path, errno);
  // The file was created by this call, so a failed write or flush removes it. A failed open has
  // already returned above and must not unlink what stood there before.
  if (err) {
    (void)fd->close();
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return fd;
}

base::Result<nativeMailbox> nativePullMailbox(const base::Context& command_ctx,
                                              const std::optional<runtime::PullPauseSignal>& signal,
                                              base::CancelFunc cancel) {
  nativeMailbox box;
  box.requested = std::make_shared<std::atomic<bool>>(false);
  box.forced = std::make_shared<std::atomic<bool>>(false);
  if (!signal) {
    // Set even without a mailbox, so callers can run finish without looking at the signal.
    box.finish = [] {};
    return box;
  }
  if (signal->fired.done()) return base::Fail(ErrPullPaused);

  base::Result<std::string> suffix = base::RandomBytes(16);
  if (!suffix) return base::Fail(suffix.error());
  base::Result<base::Uuid> token = base::NewRandomUuid();
  if (!token) return base::Fail(token.error());
  const std::string path =
      base::JoinPath(TempDir(), std::string(kPullMailboxPrefix) + base::HexEncode(*suffix));
  const std::string token_text = token->to_string();
  base::Result<base::Fd> created = createPullMailboxFile(path, token_text);
  if (!created) return base::Fail(created.error());
  // Shared by the watcher and finish. finish closes it after the join, so pwrite cannot reach a
  // closed or reused descriptor.
  auto file = std::make_shared<base::Fd>(std::move(*created));

  auto watch = std::make_shared<Watch>();
  auto requested = box.requested;
  auto forced = box.forced;
  auto watcher = std::make_shared<std::jthread>([watch, file, requested, forced, cancel,
                                                 fired = signal->fired,
                                                 command_ctx](std::stop_token stop) {
    // Registered before mu is taken: each may run at once on this thread.
    base::EndCallback on_signal = fired.after_end([watch] {
      std::lock_guard lock(watch->mu);
      watch->signal = true;
      watch->cv.notify_all();
    });
    base::EndCallback on_end = command_ctx.after_end([watch] {
      std::lock_guard lock(watch->mu);
      watch->ctx_ended = true;
      watch->cv.notify_all();
    });
    // Declared after both callbacks, so mu is released before they are destroyed on return.
    std::unique_lock lock(watch->mu);
    watch->cv.wait(lock, stop, [&] { return watch->signal || watch->ctx_ended; });
    // A stop request ends the wait too. When the command has ended, the signal no longer counts
    // and requested stays false.
    if (stop.stop_requested() || !watch->signal || watch->ctx_ended) return;
    requested->store(true);
    // Only the byte at offset 0 changes, so the token behind it and the file's length stay as they
    // were.
    if (::pwrite(file->get(), "1", 1, 0) == 1) (void)::fsync(file->get());
    const bool ended = watch->cv.wait_for(lock, stop, kPullPauseGrace, [&] { return watch->ctx_ended; });
    // A false ended can mean a timeout or a stop request; only the timeout may go on to force.
    if (ended || stop.stop_requested()) return;
    // Set before cancel, so whoever cancel wakes already finds it true.
    forced->store(true);
    // If cancel ends command_ctx, on_end may run on this thread and lock mu, so mu must be free by
    // then.
    lock.unlock();
    cancel();
  });

  auto once = std::make_shared<std::once_flag>();
  box.finish = [once, watcher, file, path] {
    std::call_once(*once, [&] {
      // Wakes either wait, so the join does not sit out the grace period.
      watcher->request_stop();
      if (watcher->joinable()) watcher->join();
      (void)file->close();
      ::unlink(path.c_str());
    });
  };
  box.env = {std::string(kPullPauseVar) + "=" + path, std::string(kPullTokenVar) + "=" + token_text};
  return box;
}

std::vector<std::string> withoutPullEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (base::EnvironmentEntryIs(entry, kPullPauseVar) || base::EnvironmentEntryIs(entry, kPullTokenVar)) continue;
    out.push_back(entry);
  }
  return out;
}

bool nativePullCancelled(std::string_view stdout_text) {
  CancelReceipt receipt;
  if (base::json::Decode(stdout_text, receipt, base::json::Mode::kLenient)) return false;
  if (receipt.ok) return false;
  for (const CancelEntry& e : receipt.errors) {
    if (e.code == kNativePullCancelledCode) return true;
  }
  return false;
}

}  // namespace torvex::client
