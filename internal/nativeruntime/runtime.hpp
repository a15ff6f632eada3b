// Managed native helper images: <base>/managed-v1/<64 hex>/<helper>. A
// helper of such an image runs holding a shared lease on the image's pin
// file, inherited by the child, so code that replaces or removes images
// sees which are in use. Pinning itself is serialised per managed
// directory by an exclusive lease on ".guard".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::nativeruntime {

// "runtime is in use": a conflicting lease is held by another process.
extern const base::Error errLeaseBusy;

inline constexpr std::string_view kManagedDirName = "managed-v1";
inline constexpr std::string_view kGuardName = ".guard";
inline constexpr std::string_view kPinPrefix = ".pin-";
inline constexpr base::Duration kGuardLimit = std::chrono::seconds(30);
inline constexpr base::Duration kGuardStep = std::chrono::milliseconds(20);

// For unpacking managed images, which no program here does.
inline constexpr std::string_view safeName = "^[A-Za-z0-9][A-Za-z0-9_.-]*$";
inline constexpr std::string_view linuxLibrary =
    "^lib[A-Za-z0-9_-]+(?:[.][A-Za-z0-9_-]+)*[.]so(?:[.][0-9]+)*$";
inline constexpr std::string_view deviceName = "^(COM|LPT)[0-9]$";
inline constexpr std::size_t maxPayload = std::size_t{256} << 20;

// Closes the caller's descriptor of the pin lease; the child keeps its own.
using Release = std::function<void()>;

// Pins the image of `cmd.path` when its grandparent is "managed-v1": the
// pin file joins cmd.extra_fds. A helper elsewhere gets a release that does
// nothing. Errors: "invalid managed runtime identity", "managed helper is
// not regular", the guard's and the lease's errors unchanged.
// `guard_limit` bounds the wait for the guard.
base::Result<Release> PinCommand(base::Command& cmd, base::Duration guard_limit = kGuardLimit);

// Every existing component from `path` up to "/" is a directory, never a
// link: "native runtime requires a plain directory: <path>".
base::Error plainPath(const std::string& path);

// The lease on `path`, created 0600 when missing, taken without waiting.
// `before_open`, when set, runs between the check of the name and the open
// (a seam for tests of a file swapped in between).
base::Result<base::Fd> leaseFile(const std::string& path, bool exclusive,
                                 const std::function<void()>& before_open = {});

// The exclusive lease on <managed_dir>/.guard, tried every 20 ms until
// taken or the context ends.
base::Result<base::Fd> guard(const base::Context& ctx, const std::string& managed_dir);

// Opens (never through a link) and locks without waiting; a descriptor that
// is not a regular file is refused.
base::Result<base::Fd> platformLease(const std::string& path, bool exclusive);

// 64 characters of 0-9 and a-f.
bool IsRuntimeID(std::string_view id);

}  // namespace torvex::nativeruntime
