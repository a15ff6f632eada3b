// state.json and transaction.json in the installer's state directory.
//
// Root later installs journal-named backups over journal-named targets
// with journal-named owners, so the directory and both files must be ones
// only root (or the installer's own user) can have written: the directory
// is opened without following a link, owned by root or the effective user
// and not writable by group or others; the files are regular, not links,
// owned alike and carry no group or other permission bits. Anything else is
// "unsafe installer state <path>", never an empty state. Files are read,
// replaced and removed through the opened directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/serverinstall/state/records.hpp"

namespace torvex::serverinstall::state {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kTransactionFile = "transaction.json";

// The account besides root that may own the state; tests replace it.
extern std::function<uid_t()> effectiveUID;

// The recorded state; a missing directory or file is the empty state of a
// first install. Members the record lacks are ignored.
base::Result<State> Load(const std::string& state_dir);

// Writes state.json atomically (indented, one final LF), creating the
// directory and its parents with mode 0755 when missing.
base::Error Save(const std::string& state_dir, const State& state);

// The journal, or none when there is no transaction.json. A journal without
// release or backup directory: "invalid installer transaction journal".
base::Result<std::optional<Transaction>> LoadTransaction(const std::string& state_dir);

// Refuses an invalid journal ("invalid installer transaction journal")
// without writing; otherwise writes transaction.json atomically.
base::Error SaveTransaction(const std::string& state_dir, const Transaction& transaction);

// Removes transaction.json (a missing one counts as removed) and makes the
// removal durable.
base::Error RemoveTransaction(const std::string& state_dir);

// Removes state.json (a missing one counts as removed) durably.
base::Error Remove(const std::string& state_dir);
// The time in UTC as 20260115T093012Z, naming stage and backup directories.
std::string NowStamp(const base::Clock& clock = {});

}  // namespace torvex::serverinstall::state
