#include "internal/serverinstall/cronjob/cronjob.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/command.hpp"
#include "base/strings.hpp"
#include "base/users.hpp"

namespace torvex::serverinstall::cronjob {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxCrontab = 4 << 20;

base::Result<std::string> Quote(std::string_view path) {
  if (path.empty() || path.front() != '/' ||
      path.find_first_of(std::string_view("\r\n\0%", 4)) != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid capacity cron path"));
  }
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Runs crontab with the installer's environment and LC_ALL=C; the failure
// carries crontab's standard error.
base::Result<std::string> command(const base::Context& ctx, const std::string& program,
                                  std::string input, std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.env = base::WithLocale(base::CurrentEnvironment(), "C");
  if (!input.empty()) cmd.stdin_from = base::Input::Bytes(std::move(input));
  cmd.stdout_to = base::Output::Capture(kMaxCrontab);
  cmd.stderr_to = base::Output::Capture(64 << 10);
  base::Result<base::CommandResult> res = cmd.run(ctx);
  if (!res) return base::Fail(base::Wrapf(res.error(), "crontab: {}: "));
  if (base::Error err = res->error()) {
    return base::Fail(base::Wrapf(err, "crontab: {1}: {0}",
                                  std::string(base::TrimSpace(res->stderr_data))));
  }
  if (res->stdout_truncated) return base::Fail(base::Errorf("crontab: output over {} bytes", kMaxCrontab));
  return std::move(res->stdout_data);
}

}  // namespace

Host CurrentHost() {
  const char* path = std::getenv("PATH");
  return Host{path != nullptr ? path : "", kTimerFile};
}

base::Result<std::string> Line(std::string_view admin, std::string_view config) {
  base::Result<std::string> a = Quote(admin);
  if (!a) return a;
  base::Result<std::string> c = Quote(config);
  if (!c) return c;
  return "* * * * * " + *a + " -config " + *c + " alert capacity --scheduled " +
         std::string(kMarker);
}

std::pair<std::string, std::vector<std::string>> WithoutMarked(std::string_view current) {
  const bool none = current.empty();
  if (!current.empty() && current.back() == '\n') current.remove_suffix(1);
  std::string out;
  std::vector<std::string> marked;
  // An empty crontab has no rows, not one empty row.
  std::size_t start = 0;
  while (!none) {
    const std::size_t end = current.find('\n', start);
    const std::string_view row = end == std::string_view::npos
                                     ? current.substr(start)
                                     : current.substr(start, end - start);
    if (base::TrimSpace(row).ends_with(kMarker)) {
      marked.emplace_back(row);
    } else {
      out.append(row);
      out += '\n';
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {std::move(out), std::move(marked)};
}

std::string Merge(std::string_view current, std::string_view line) {
  std::string out = WithoutMarked(current).first;
  out.append(line);
  out += '\n';
  return out;
}

base::Result<std::vector<std::string>> RemoveMarked(const base::Context& ctx, const Host& host) {
  base::Result<base::UserInfo> account = base::LookupUser(kAccount);
  if (!account) {
    if (account.error().is(base::ErrUnknownUser)) return std::vector<std::string>();
    return base::Fail(account.error());
  }
  base::Result<std::string> program = base::LookPath("crontab", host.path_env);
  if (!program) return base::Fail(program.error());
  auto [limited, cancel] = base::WithTimeout(ctx, kCallLimit);
  base::Result<std::string> current = read(limited, *program);
  if (!current) {
    cancel();
    return base::Fail(current.error());
  }
  auto [rest, marked] = WithoutMarked(*current);
  if (!marked.empty()) {
    base::Result<std::string> written =
        rest.empty() ? command(limited, *program, "", {"-u", kAccount, "-r"})
                     : command(limited, *program, rest, {"-u", kAccount, "-"});
    if (!written) {
      cancel();
      return base::Fail(written.error());
    }
  }
  cancel();
  return marked;
}

bool scheduledBySystemd(const std::string& timer_file) {
  struct stat st {};
  return ::stat(timer_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<std::string> read(const base::Context& ctx, const std::string& program) {
  base::Result<std::string> out = command(ctx, program, "", {"-u", kAccount, "-l"});
  if (out) return out;
  // crontab -l exits 1 for an account without a crontab.
  const std::string& text = out.error().text();
  if (text.starts_with("crontab: exit status 1: ") &&
      text.ends_with(std::string("no crontab for ") + kAccount)) {
    return std::string();
  }
  return out;
}

base::Result<std::optional<Plan>> Prepare(const base::Context& ctx, const std::string& admin,
                                          const std::string& config, bool first_install,
                                          const Host& host) {
  if (scheduledBySystemd(host.timer_file)) return std::optional<Plan>();
  auto [limited, cancel] = base::WithTimeout(ctx, kCallLimit);
  base::Result<std::string> line = Line(admin, config);
  if (!line) {
    cancel();
    return base::Fail(line.error());
  }
  base::Result<std::string> program = base::LookPath("crontab", host.path_env);
  if (!program) {
    cancel();
    return base::Fail(base::Wrapf(
        program.error(), "capacity scheduler requires crontab (install and enable cron/crond): {}"));
  }
  std::string current;
  base::Result<base::UserInfo> account = base::LookupUser(kAccount);
  if (!account && first_install && account.error().is(base::ErrUnknownUser)) {
    // Created by the system tasks before the plan is applied.
  } else if (!account && first_install) {
    cancel();
    return base::Fail(account.error());
  } else {
    base::Result<std::string> read_now = read(limited, *program);
    if (!read_now) {
      cancel();
      return base::Fail(read_now.error());
    }
    current = std::move(*read_now);
  }
  cancel();
  Plan plan{*program, *line, current, Merge(current, *line), false};
  plan.Changed = plan.After != plan.Before;
  return std::optional<Plan>(std::move(plan));
}

base::Error Plan::Apply(const base::Context& ctx) const {
  auto bounded = base::WithTimeout(ctx, kCallLimit);
  const base::Context& limited = bounded.first;
  const base::CancelFunc& cancel = bounded.second;
  const auto finish = [&](base::Error err) {
    cancel();
    return err;
  };
  base::Result<std::string> current = read(limited, Program);
  if (!current) return finish(current.error());
  const std::string merged = Merge(*current, Line);
  if (merged == *current) return finish({});
  base::Result<std::string> written = command(limited, Program, merged, {"-u", kAccount, "-"});
  if (!written) return finish(written.error());
  base::Result<std::string> back = read(limited, Program);
  if (!back) return finish(back.error());
  if (*back != merged) return finish(base::Errorf("capacity crontab verification failed"));
  return finish({});
}

base::Error Ensure(const base::Context& ctx, const std::string& admin, const std::string& config,
                   const Host& host) {
  base::Result<std::optional<Plan>> plan = Prepare(ctx, admin, config, false, host);
  if (!plan) return plan.error();
  if (!plan->has_value()) return {};
  return (*plan)->Apply(ctx);
}

}  // namespace torvex::serverinstall::cronjob
