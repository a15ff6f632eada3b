// The installer's own directories below the state account's /var/torvex
// (stage, backups) and the files root makes in them.
//
// That account may swap any name there for a link, so each directory is
// opened without following one, must be owned by root or the effective
// user and not writable by group or others, and everything below it is
// created, read and removed through directory handles that never follow a
// link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::serverinstall::updater {

inline constexpr std::string_view kUnsafeStage = "unsafe installer stage directory {}";
inline constexpr std::string_view kUnsafeBackup = "unsafe installer backup directory {}";

// The account besides root that may own the installer's directories;
// tests replace it.
extern std::function<uid_t()> installerUID;

// Opens `path`, creating it (mode `mode`, parents 0755) when missing. A
// link, a non-directory, a foreign owner or group/other write access is
// `unsafe_format` with the path ("unsafe installer stage directory {}").
base::Result<base::Fd> openInstallerDir(const std::string& path, mode_t mode,
                                        std::string_view unsafe_format);

// Opens the existing directory `name` below `dir` without following a link;
// ENOENT is returned as the open's error (ErrNotExist).
base::Result<base::Fd> openSubdir(int dir, const std::string& name, const std::string& label);

// Removes `name` below `dir` and everything under it; links are removed,
// never followed. A missing name counts as removed.
base::Error removeTreeAt(int dir, const std::string& name, const std::string& label);

// Removes every entry of `dir`; the first failure is returned after trying
// them all.
base::Error clearDir(int dir, const std::string& label);

// A new directory "<prefix><random decimal>" below `dir`, mode `mode`; its
// name.
base::Result<std::string> makeUniqueDir(int dir, const std::string& prefix, mode_t mode);

// A random decimal text, for names others must not guess.
base::Result<std::string> randomDecimal();

// Creates the file `rel` (slash-separated, no "..") below `dir` with
// O_CREAT|O_EXCL|O_NOFOLLOW, making missing parents with mode 0755 on the
// way, never through a link. `label` names `dir` in errors.
base::Result<base::Fd> createBelow(int dir, const std::string& label, std::string_view rel,
                                   mode_t mode);

}  // namespace torvex::serverinstall::updater
