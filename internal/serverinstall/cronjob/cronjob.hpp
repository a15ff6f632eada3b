// The capacity watch's line in the state account's crontab: planned,
// merged with the rows already there (only the marked row is replaced) and
// written through crontab(1).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::serverinstall::cronjob {

inline constexpr std::string_view kMarker = "# torvex-capacity-v1";
inline constexpr const char* kAccount = "_torvex-state";
inline constexpr const char* kTimerFile = "/etc/systemd/system/torvex-capacity.timer";

// Where Prepare looks: the crontab search path and the systemd timer file.
struct Host {
  std::string path_env;  // a PATH value
  std::string timer_file = kTimerFile;
};
// The PATH of this process and the fixed timer file.
Host CurrentHost();

struct Plan {
  std::string Program;
  std::string Line;
  std::string Before;
  std::string After;
  bool Changed = false;

  // Reads the crontab again, merges, writes when it differs and reads back.
  [[nodiscard]] base::Error Apply(const base::Context& ctx) const;
};

// "* * * * * '<admin>' -config '<config>' alert capacity --scheduled # torvex-capacity-v1";
// "invalid capacity cron path" for a path crontab or the shell cannot carry.
base::Result<std::string> Line(std::string_view admin, std::string_view config);

// `current` without its marked rows, `line` appended, one final line feed.
std::string Merge(std::string_view current, std::string_view line);

// None when a systemd timer schedules the watch. `first_install`: a missing
// state account means an empty crontab rather than a failure.
base::Result<std::optional<Plan>> Prepare(const base::Context& ctx, const std::string& admin,
                                          const std::string& config, bool first_install,
                                          const Host& host = CurrentHost());

// Prepare (not a first install) and Apply.
base::Error Ensure(const base::Context& ctx, const std::string& admin, const std::string& config,
                   const Host& host = CurrentHost());

// The state account's crontab without its marked rows (other rows kept);
// the rows removed. No account: nothing to remove.
base::Result<std::vector<std::string>> RemoveMarked(const base::Context& ctx,
                                                    const Host& host = CurrentHost());

// `current` split into its unmarked rows (one final line feed each) and
// its marked rows.
std::pair<std::string, std::vector<std::string>> WithoutMarked(std::string_view current);

// Internals, for tests.
bool scheduledBySystemd(const std::string& timer_file);
base::Result<std::string> read(const base::Context& ctx, const std::string& program);

}  // namespace torvex::serverinstall::cronjob
