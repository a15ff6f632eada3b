// What the installer remembers: the installed release, the rollback
// protection counters, its host changes and the history of installs with
// their backups; and the journal of an install under way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::serverinstall::state {

// Wrapped by every refusal of an older release, so that the operator's
// explicit override can recognise exactly these.
extern const base::Error ErrRollback;  // "release rollback refused"

struct SystemState {
  bool adopted = false;
  std::vector<std::string> users_created;
  std::string login_conf;
  std::string sshd_fragment;
  std::string sshd_backup;
  std::vector<std::string> setuid_bins;
  // Groups made for those accounts; a purge removes them after the users.
  std::vector<std::string> groups_created;
  // The accounts' home when the installer made it; a purge removes it
  // while it is empty.
  std::string home_created;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = SystemState;
    return std::tuple{Member("adopted", &S::adopted, kOmitEmpty),
                      Member("users_created", &S::users_created, kOmitEmpty),
                      Member("login_conf", &S::login_conf, kOmitEmpty),
                      Member("sshd_fragment", &S::sshd_fragment, kOmitEmpty),
                      Member("sshd_backup", &S::sshd_backup, kOmitEmpty),
                      Member("setuid_bins", &S::setuid_bins, kOmitEmpty),
                      Member("groups_created", &S::groups_created, kOmitEmpty),
                      Member("home_created", &S::home_created, kOmitEmpty)};
  }
};

// One target an install touched, as it was before.
struct BackupFile {
  std::string target;
  // Set exactly when the target existed.
  std::string backup_path;
  bool existed = false;
  std::string sha256_before;
  // Four octal digits, set-id and sticky bits included.
  std::string mode_before;
  // Present, 0 included, exactly when the target existed.
  std::optional<std::int64_t> uid_before;
  std::optional<std::int64_t> gid_before;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using B = BackupFile;
    return std::tuple{Member("target", &B::target),
                      Member("backup_path", &B::backup_path, kOmitEmpty),
                      Member("existed", &B::existed),
                      Member("sha256_before", &B::sha256_before, kOmitEmpty),
                      Member("mode_before", &B::mode_before, kOmitEmpty),
                      Member("uid_before", &B::uid_before, kOmitEmpty),
                      Member("gid_before", &B::gid_before, kOmitEmpty)};
  }
};

struct HistoryEntry {
  std::string release_id;
  std::string previous_release;
  std::string installed_at;
  std::string backup_dir;
  std::vector<BackupFile> files;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using H = HistoryEntry;
    return std::tuple{Member("release_id", &H::release_id),
                      Member("previous_release", &H::previous_release, kOmitEmpty),
                      Member("installed_at", &H::installed_at),
                      Member("backup_dir", &H::backup_dir),
                      Member("files", &H::files)};
  }
};

struct State {
  std::string installed_release;
  // RFC 3339 in UTC with "Z".
  std::string installed_at;
  std::uint64_t highest_sequence = 0;
  std::uint64_t security_epoch = 0;
  // Absent until the first install or adoption.
  std::optional<SystemState> system;
  // Oldest first.
  std::vector<HistoryEntry> history;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("installed_release", &State::installed_release, kOmitEmpty),
                      Member("installed_at", &State::installed_at, kOmitEmpty),
                      Member("highest_sequence", &State::highest_sequence, kOmitEmpty),
                      Member("security_epoch", &State::security_epoch, kOmitEmpty),
                      Member("system", &State::system, kOmitEmpty),
                      Member("history", &State::history, kOmitEmpty)};
  }

  // The installer has not yet set up this host.
  [[nodiscard]] bool IsFirstInstall() const { return !system.has_value(); }

  // Nothing at all is recorded, so an existing installation may be adopted.
  [[nodiscard]] bool CanAdopt() const;

  // No error when a release with this sequence, security epoch and ID may
  // be installed: its epoch is not below the recorded one and its sequence
  // is above the recorded one, or equal for the installed release itself.
  // Every refusal wraps ErrRollback.
  [[nodiscard]] base::Error CheckFreshness(std::uint64_t sequence, std::uint64_t security_epoch,
                                           std::string_view release_id) const;
};

// The journal of the install under way.
struct Transaction {
  HistoryEntry entry;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("entry", &Transaction::entry)};
  }

  // A journal names its release and its backup directory.
  [[nodiscard]] bool Valid() const;
};

}  // namespace torvex::serverinstall::state
