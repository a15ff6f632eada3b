// Checks of a history entry's backups before anything is restored.
#pragma once

#include <sys/types.h>

#include "base/error.hpp"
#include "internal/serverinstall/state/records.hpp"

namespace torvex::serverinstall::updater {

// Every record of a target that existed has its ids, a valid mode, a
// backup path and digest, and a copy with that digest.
base::Error validateEntryBackups(const state::HistoryEntry& entry);

base::Result<mode_t> recordedBackupMode(const state::BackupFile& record);

// The history entries kept when a new one was appended; at most this many.
inline constexpr std::size_t kHistoryKept = 4;

}  // namespace torvex::serverinstall::updater
