/*
 * Turns command-line arguments into a checked rotation request and carries it out, with progress
 * on one stream and errors on the other. RunRotate validates the options and then takes one of two
 * paths: a dry run calls runRotation directly, while a real run first loads the server
 * configuration to learn the gate root and calls runRotation from inside the storage gate. There
 * the archive fence and the recovery of an interrupted generation come before the forced or
 * triggered rotation. Errors travel back as values and become an exit status only in RunRotate.
 */
#include "internal/servertool/rotate.hpp"

#include <chrono>

#include "base/context.hpp"
#include "base/flags.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/svnrotate/recover.hpp"
#include "internal/svnrotate/rotate.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr int kRotateFailure = 1;
constexpr int kRotateUsage = 2;
constexpr const char* kLabel = "torvex-rotate";
constexpr const char* kRecoveredLine = "torvex-rotate: interrupted generation recovered\n";

// Flushes after each line, so a decision is visible before the step that follows it starts.
void say(std::ostream& out, const std::string& line) {
  out << line << '\n';
  out.flush();
}

}  // namespace

svnrotate::Config rotationSettings(std::string repo_path, std::string archive_dir,
                                   std::int64_t size_bytes, std::int64_t age_days, bool break_locks,
                                   std::int64_t dump_depth) {
  svnrotate::Config settings;
  settings.RepoPath = std::move(repo_path);
  settings.ArchiveDir = std::move(archive_dir);
  settings.SizeThreshold = size_bytes;
  // The product must fit the duration's 64-bit nanoseconds, which is why callers keep to
  // kMaxRotateAgeDays: 106751 days come to about 9.22329e18 ns, just below the limit of about
  // 9.22337e18, and one more day would overflow.
  settings.MaxAge = std::chrono::hours(24) * age_days;
  settings.BreakLocks = break_locks;
  settings.DumpDepth = dump_depth;
  return settings;
}

base::Error runRotation(const rotationRequest& request, std::ostream& out) {
  const svnrotate::Config& settings = request.settings;
  if (!request.dry_run) {
    // The fence comes before Recover, so a held or unreadable fence ends the run before recovery
    // or rotation is tried. A dry run skips both, and RunRotate gives it no gate root.
    auto [held, fence_err] = repoworker::ArchiveAdmissionFence{request.gate_root}.Held();
    if (fence_err) return fence_err;
    if (held) return repoworker::ErrArchiveReadOnly;
    base::Result<std::optional<svnrotate::Meta>> recovered =
        svnrotate::Recover(settings.RepoPath, settings.ArchiveDir, "");
    if (!recovered) return recovered.error();
    // A recovery ends the run successfully without a new rotation, even with force set. The
    // triggers are judged again only by a later run.
    if (*recovered) {
      out << kRecoveredLine;
      out.flush();
      return {};
    }
  }
  std::string reason;
  // Force bypasses ShouldRotate altogether, so a forced dry run reports its answer without
  // measuring anything.
  if (request.force) {
    if (request.dry_run) {
      say(out, "torvex-rotate: -force with -dry-run: would rotate unconditionally");
      return {};
    }
    say(out, "torvex-rotate: forced rotation");
    reason = "forced";
  } else {
    // A dry run runs outside the gate, so it must not pack.
    base::Result<svnrotate::Trigger> trigger = svnrotate::ShouldRotate(
        settings, out,
        request.dry_run ? svnrotate::PackStep::kMeasureOnly : svnrotate::PackStep::kPack);
    if (!trigger) return trigger.error();
    // Due or not, a dry run returns success; only the printed line tells the two results apart.
    if (!trigger->due) {
      say(out, "torvex-rotate: no rotation needed");
      return {};
    }
    say(out, "torvex-rotate: trigger: " + trigger->reason);
    if (request.dry_run) return {};
    reason = trigger->reason;
  }
  base::Result<svnrotate::RotateOutcome> outcome = svnrotate::Rotate(settings, reason, out);
  if (!outcome) return outcome.error();
  // Rotate may finish a swap instead, which is announced with the same line as a recovery above
  // and also counts as success.
  if (outcome->action == svnrotate::RotateAction::kSwapFinished) {
    out << kRecoveredLine;
    out.flush();
  }
  return {};
}

int RunRotate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags(kLabel);
  flags.set_output([&err](std::string_view text) { err << text; });
  // The flag calls return pointers that are read only after parse has succeeded; an option left
  // out keeps the default given here.
  std::string* config_path = flags.string_flag(
      "config", std::string(serverconfig::kDefaultPath),
      "server configuration for persistent write admission");
  std::string* repo =
      flags.string_flag("repo", "", "absolute path to the SVN hot-repository (required)");
  std::string* archive =
      flags.string_flag("archive", "", "archive directory, same filesystem as the repo (required)");
  std::string* size = flags.string_flag(
      "size", "25GiB", "rotate when packed repo size reaches this (KiB/MiB/GiB/TiB or bytes)");
  std::int64_t* age_days = flags.int64_flag(
      "age-days", 365, "rotate when the oldest revision's svn:date is older than this many days");
  bool* dry_run = flags.bool_flag(
      "dry-run", false, "evaluate trigger conditions and print the decision without rotating");
  bool* force = flags.bool_flag("force", false, "rotate regardless of trigger conditions");
  bool* break_locks = flags.bool_flag(
      "break-locks", false, "proceed despite active locks (destroys live edit passports)");
  std::int64_t* dump_depth = flags.int64_flag(
      "dump-depth", 0,
      "additionally archive a gzip dump of the last N revisions before HEAD (0 = no dump)");
  if (base::Error parse_err = flags.parse(args)) {
    // The flag set has written the message and the usage.
    err.flush();
    // Asking for help is not a mistake, so it exits with 0, while other parse errors exit with 2.
    return parse_err.is(base::ErrHelp) ? 0 : kRotateUsage;
  }
  auto usage_error = [&err](const std::string& line) {
    err << line << '\n';
    err.flush();
    return kRotateUsage;
  };
  // All option checks run before the configuration is loaded, and for dry and forced runs too, so
  // a bad option yields status 2 whatever state the server is in.
  if (repo->empty() || archive->empty()) {
    return usage_error("torvex-rotate: -repo and -archive are required");
  }
  base::Result<std::int64_t> threshold = svnrotate::ParseSize(*size);
  if (!threshold) return usage_error("torvex-rotate: -size: " + threshold.error().text());
  if (*age_days <= 0) {
    return usage_error(fmt::format("torvex-rotate: -age-days must be positive, got {}", *age_days));
  }
  if (*age_days > kMaxRotateAgeDays) {
    return usage_error(fmt::format("torvex-rotate: -age-days must be at most {}, got {}",
                                   kMaxRotateAgeDays, *age_days));
  }
  if (*dump_depth < 0) {
    return usage_error(fmt::format("torvex-rotate: -dump-depth must be >= 0, got {}", *dump_depth));
  }

  rotationRequest request;
  request.settings =
      rotationSettings(*repo, *archive, *threshold, *age_days, *break_locks, *dump_depth);
  request.dry_run = *dry_run;
  request.force = *force;

  // Only a real run needs the configuration; a dry run works without one and never enters the
  // gate.
  base::Error run_err;
  if (request.dry_run) {
    run_err = runRotation(request, out);
  } else {
    base::Result<serverconfig::Config> config = serverconfig::LoadFor(*config_path, 0);
    if (!config) {
      talk::WriteDiagnostic(err, "torvex-rotate: server configuration", config.error());
      return kRotateFailure;
    }
    request.gate_root = config->Activation.Root;
    // The limit bounds only the entry into the gate, not the rotation.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
    // Failures of the gate and of the rotation both arrive in run_err and end in status 1. The
    // callback borrows request and out by reference, so gate_root has to be set before this call.
    run_err = storagewatch::Gate{request.gate_root}.WithWriter(
        ctx, [&]() { return runRotation(request, out); });
    cancel();
  }
  if (run_err) {
    talk::WriteDiagnostic(err, kLabel, run_err);
    return kRotateFailure;
  }
  return 0;
}

}  // namespace torvex::servertool
