/*
 * Tells whether a repository is due for rotation and carries the rotation out. Rotate first
 * finishes a pending swap and returns if there was one; otherwise it enters the swap, blocks
 * commits and lets stageRotation build and check the new generation in a work directory. The
 * journal written by prepareSwap is the turning point: a staging failure before it is undone
 * through settle, while a failure after it leaves the journal for a later Recover. The head read
 * under the block is used for the snapshot, the dump and the final check, so they describe the
 * same revision.
 */
#include "internal/svnrotate/rotate.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "internal/svnrotate/files.hpp"
#include "internal/svnrotate/generation.hpp"
#include "internal/svnrotate/gzip.hpp"
#include "internal/svnrotate/hooks.hpp"
#include "internal/svnrotate/recover.hpp"
#include "internal/svnrotate/tag.hpp"
#include "internal/svnrotate/tools.hpp"

namespace torvex::svnrotate {

namespace {

constexpr double kGiB = 1073741824.0;

void logLine(std::ostream& log, std::string_view text) {
  // Flushed per line, so progress shows while a long step is still running.
  log << "torvex-rotate: " << text << '\n';
  log.flush();
}

// Adds to `total` as it descends, so after an error the sum is partial and diskSize discards it.
// An entry that vanishes between the listing and its lstat fails the whole walk.
base::Error walkSize(const std::string& path, std::int64_t& total) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode)) {
    total += st.st_size;
    return {};
  }
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(path);
  if (!entries) return entries.error();
  for (const base::DirEntry& entry : *entries) {
    if (base::Error err = walkSize(base::JoinPath(path, entry.name), total)) return err;
  }
  return {};
}

// Everything between blocking commits and publishing the journal. Returns
// the prepared journal; any failure is the caller's to undo.
base::Result<swapRecord> stageRotation(const Config& cfg, const std::string& reason,
                                       std::ostream& log, pendingGeneration& gen,
                                       std::int64_t& head) {
  // Commits that were already past their pre-commit hook when the block
  // went in land before this reading or are caught by the check below.
  base::Result<std::int64_t> blocked_head = headRev(cfg.RepoPath);
  if (!blocked_head) return base::Fail(blocked_head.error());
  head = *blocked_head;
  logLine(log, fmt::format("maintenance: commits blocked (head=r{})", head));

  base::Result<std::string> locks = activeLocks(kSvnadmin, cfg.RepoPath);
  if (!locks) return base::Fail(locks.error());
  if (!locks->empty()) {
    // Locks do not travel in a dump, so the new generation starts without them. Going on means
    // they stay with the archived generation.
    if (!cfg.BreakLocks) {
      return base::Fail(base::Errorf(
          "active locks present (edit passports); close them or pass -break-locks:\n{}", *locks));
    }
    logLine(log, "WARNING: proceeding despite active locks (-break-locks)");
  }

  if (base::Error err = gen.makeWork(cfg.ArchiveDir, kRotateWorkPrefix)) return base::Fail(err);
  // Taken once: the manifest, the dump and the metadata must carry the same tag, even if the clock
  // moves on during the work.
  const std::string tag = archiveTag();

  logLine(log, "writing history manifest");
  const std::string manifest = tag + ".log.xml";
  if (base::Error err = writeArtifact(base::JoinPath(gen.work, manifest), [&](const Writer& out) {
        return writeLogXML(cfg.RepoPath, out);
      })) {
    return base::Fail(base::Wrapf(err, "manifest: {}"));
  }

  logLine(log, "building new generation from HEAD snapshot");
  const std::string staged = base::JoinPath(gen.work, kStagedName);
  if (base::Error err = runTool(base::Input::Null(), nullptr, kSvnadmin, {"create", staged})) {
    return base::Fail(err);
  }
  if (base::Error err = dumpRevLoad(cfg.RepoPath, staged, head)) return base::Fail(err);
  // A dump carries neither conf nor hooks, so both are copied from the hot repository.
  if (base::Error err = copyTree(base::JoinPath(cfg.RepoPath, "conf"),
                                 base::JoinPath(staged, "conf"))) {
    return base::Fail(base::Wrapf(err, "copy conf: {}"));
  }
  // Not a plain copyTree: pre-commit in the hot repository is the block hook by now, and the new
  // generation has to accept commits.
  if (base::Error err = copyHooks(base::JoinPath(cfg.RepoPath, "hooks"),
                                  base::JoinPath(staged, "hooks"))) {
    return base::Fail(base::Wrapf(err, "copy hooks: {}"));
  }

  logLine(log, "verifying new generation");
  if (base::Error err =
          runTool(base::Input::Null(), nullptr, kSvnadmin, {"verify", "--quiet", staged})) {
    return base::Fail(base::Wrapf(err, "verify new generation: {}"));
  }
  // verify checks the staged repository against itself; comparing the listings ties it to the old
  // one. Old head and new r1 are the same snapshot under different numbers.
  base::Result<std::string> old_tree = treeListing(cfg.RepoPath, head);
  if (!old_tree) return base::Fail(old_tree.error());
  base::Result<std::string> new_tree = treeListing(staged, 1);
  if (!new_tree) return base::Fail(new_tree.error());
  if (*old_tree != *new_tree) {
    return base::Fail(base::Errorf(
        "tree mismatch between old r{} and new r1; aborting before switch", head));
  }
  std::string range, dump_name;
  if (cfg.DumpDepth > 0) {
    // Both ends are included, hence the + 1. With head 5, depth 2 gives 5 - 2 + 1 = 4, so r4:r5;
    // depth 9 is not below the head and starts at r1, leaving out r0.
    const std::int64_t low = cfg.DumpDepth >= head ? 1 : head - cfg.DumpDepth + 1;
    range = fmt::format("r{}:r{}", low, head);
    logLine(log, fmt::format("writing bounded dump {}", range));
    dump_name = fmt::format("{}.r{}-r{}.dump.gz", tag, low, head);
    base::Error err = writeArtifact(base::JoinPath(gen.work, dump_name), [&](const Writer& out) {
      gzipWriter gz(out);
      base::Error dump_err = writeRangeDump(
          cfg.RepoPath, [&](std::string_view b) { return gz.write(b); }, low, head);
      // Closed even when the dump failed. The dump's error is preferred because it is the earlier
      // cause; a close error counts only after a good dump.
      base::Error close_err = gz.close();
      return dump_err ? dump_err : close_err;
    });
    if (err) return base::Fail(base::Wrapf(err, "bounded dump: {}"));
  }

  base::Result<Meta> meta = describeSwap(cfg.RepoPath, staged, cfg.ArchiveDir, tag, head, reason);
  if (!meta) return base::Fail(meta.error());
  // Stays empty when no dump was asked for.
  meta->DumpRange = range;

  // The snapshot must still be the hot repository's HEAD: a commit that
  // landed since would be lost by the swap.
  base::Result<std::int64_t> final_head = headRev(cfg.RepoPath);
  if (!final_head) return base::Fail(final_head.error());
  if (*final_head != head) {
    return base::Fail(base::Errorf(
        "repository head moved from r{} to r{} while commits were blocked; rotation stopped "
        "before the swap",
        head, *final_head));
  }
  // `dump_name` is empty without a dump, and prepareSwap records no artifact for an empty name.
  return prepareSwap(cfg.RepoPath, cfg.ArchiveDir, gen.work, {manifest, dump_name}, *meta);
}

}  // namespace

base::Result<std::int64_t> diskSize(const std::string& path) {
  std::int64_t total = 0;
  if (base::Error err = walkSize(path, total)) return base::Fail(err);
  return total;
}

base::Result<Trigger> ShouldRotate(const Config& config, std::ostream& /*log*/, PackStep pack) {
  // Validated as a copy, so the caller's config stays as it was passed.
  Config cfg = config;
  if (base::Error err = cfg.Validate()) return base::Fail(err);
  // Packing comes before measuring, so the size compared is that of the packed repository.
  if (pack == PackStep::kPack) {
    if (base::Error err =
            runTool(base::Input::Null(), nullptr, kSvnadmin, {"pack", cfg.RepoPath})) {
      return base::Fail(base::Wrapf(err, "pack: {}"));
    }
  }
  base::Result<std::int64_t> size = diskSize(cfg.RepoPath);
  if (!size) return base::Fail(base::Wrapf(size.error(), "disk size: {}"));
  // Inclusive: a size equal to the threshold is due.
  if (*size >= cfg.SizeThreshold) {
    return Trigger{true, fmt::format("size {:.1f} GiB \u2265 threshold {:.1f} GiB",
                                     static_cast<double>(*size) / kGiB,
                                     static_cast<double>(cfg.SizeThreshold) / kGiB)};
  }
  base::Result<std::int64_t> head = headRev(cfg.RepoPath);
  if (!head) return base::Fail(head.error());
  // Without r1 there is no date to measure an age from.
  if (*head == 0) return Trigger{};
  base::Result<base::Time> first = revDate(cfg.RepoPath, 1);
  if (!first) return base::Fail(base::Wrapf(first.error(), "oldest revision date: {}"));
  const base::Duration age = base::Clock::SystemNow().sub(*first);
  if (age < cfg.MaxAge) return Trigger{};
  // Keeps the fraction and leaves rounding to the format: 400 days and one hour is about 400.04
  // and prints as 400.
  auto days = [](base::Duration d) {
    return std::chrono::duration<double, std::ratio<86400>>(d).count();
  };
  return Trigger{true, fmt::format("oldest revision age {:.0f} days \u2265 max-age {:.0f} days",
                                   days(age), days(cfg.MaxAge))};
}

base::Result<RotateOutcome> Rotate(const Config& config, const std::string& reason,
                                   std::ostream& log) {
  // Runs before Validate, so a pending swap is finished even if other settings would be refused.
  // The empty reason accepts the journal of any operation.
  base::Result<std::optional<Meta>> recovered = Recover(config.RepoPath, config.ArchiveDir, "");
  if (!recovered) return base::Fail(recovered.error());
  if (*recovered) return RotateOutcome{RotateAction::kSwapFinished, **recovered};

  Config cfg = config;
  if (base::Error err = cfg.Validate()) return base::Fail(err);
  // Another process may have prepared a swap since the call above, so entering can itself report a
  // finished one. `entry` stays alive until Rotate returns.
  base::Result<swapEntry> entry = enterSwap(cfg.RepoPath, cfg.ArchiveDir, "");
  if (!entry) return base::Fail(entry.error());
  if (entry->finished) return RotateOutcome{RotateAction::kSwapFinished, *entry->finished};

  base::Result<std::int64_t> head = headRev(cfg.RepoPath);
  if (!head) return base::Fail(head.error());
  // Tested before the block, so an empty repository is not written to.
  if (*head == 0) {
    logLine(log, "repository is empty (r0 only), nothing to rotate");
    return RotateOutcome{};
  }

  base::Result<pendingGeneration> gen = pendingGeneration::block(cfg.RepoPath);
  if (!gen) return base::Fail(gen.error());
  std::int64_t blocked_head = *head;
  base::Result<swapRecord> record = stageRotation(cfg, reason, log, *gen, blocked_head);
  // settle receives the original error and returns the one to report, after dealing with the block
  // and the work directory.
  if (!record) {
    return base::Fail(gen->settle(cfg.ArchiveDir, record.error()));
  }

  checkpoint("prepared");
  // No settle here: the journal is published, and undoing the staging would take away what Recover
  // needs to complete the swap.
  if (base::Error err = record->finish(cfg.ArchiveDir)) return base::Fail(err);
  const Meta& meta = record->meta;
  logLine(log, fmt::format("done: new generation uuid={} at r1 (was uuid={} r{}); archive={}",
                           meta.NewUUID, meta.OldUUID, meta.OldHead, meta.ArchiveDir));
  logLine(log, "clients of this repository must be reprovisioned (recheckout)");
  return RotateOutcome{RotateAction::kRotated, meta};
}

}  // namespace torvex::svnrotate
