/*
 * Turns a dump into the next generation of a repository and swaps it in. LoadGeneration first
 * gives Recover the chance to complete an interrupted swap; otherwise it validates the settings,
 * blocks commits and has stageLoad build, verify and describe the new generation in a work
 * directory. stageLoad ends by publishing the journal. A failure in stageLoad goes through settle,
 * while later errors come from finish and are returned as they are.
 */
#include "internal/svnrotate/load.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "internal/svnrotate/config.hpp"
#include "internal/svnrotate/files.hpp"
#include "internal/svnrotate/generation.hpp"
#include "internal/svnrotate/hooks.hpp"
#include "internal/svnrotate/recover.hpp"
#include "internal/svnrotate/tag.hpp"
#include "internal/svnrotate/tools.hpp"

namespace torvex::svnrotate {

namespace {

void logLine(std::ostream& log, std::string_view text) {
  log << "torvex-load-dump: " << text << '\n';
  // Flushed at once, so progress shows while a tool is still running.
  log.flush();
}

// Everything between blocking commits and publishing the journal; any
// failure is the caller's to undo.
base::Result<swapRecord> stageLoad(const LoadConfig& cfg, int dump_fd, const std::string& reason,
                                   std::ostream& log, pendingGeneration& gen, std::int64_t head) {
  logLine(log, fmt::format("maintenance: commits blocked (carrier head=r{})", head));
  base::Result<std::string> locks = activeLocks(cfg.SVNAdmin, cfg.RepoPath);
  if (!locks) return base::Fail(locks.error());
  if (!locks->empty() && !cfg.BreakLocks) {
    return base::Fail(base::Errorf(
        "active locks present on carrier repository; close them or pass -break-locks:\n{}",
        *locks));
  }

  // validate accepts only a work directory directly inside the archive with a known prefix.
  if (base::Error err = gen.makeWork(cfg.ArchiveDir, kLoadWorkPrefix)) return base::Fail(err);
  // Taken once, because the manifest name and the archive path must carry the same tag.
  const std::string tag = archiveTag();

  logLine(log, "writing carrier history manifest");
  const std::string manifest = tag + ".log.xml";
  if (base::Error err = writeArtifact(base::JoinPath(gen.work, manifest), [&](const Writer& out) {
        return writeLogXML(cfg.RepoPath, out, cfg.SVN);
      })) {
    return base::Fail(base::Wrapf(err, "manifest: {}"));
  }

  logLine(log, "building new generation from supplied dump");
  const std::string staged = base::JoinPath(gen.work, kStagedName);
  if (base::Error err = runTool(base::Input::Null(), nullptr, cfg.SVNAdmin, {"create", staged})) {
    return base::Fail(err);
  }
  // svnadmin load reads the dump as its standard input. Without --ignore-uuid an empty repository
  // takes over the dump's UUID, and validate would refuse a dump of the carrier itself for having
  // equal UUIDs.
  if (base::Error err = runTool(base::Input::FromFd(dump_fd), nullptr, cfg.SVNAdmin,
                                {"load", "--quiet", "--ignore-uuid", staged})) {
    return base::Fail(base::Wrapf(err, "svnadmin load: {}"));
  }
  if (base::Error err = copyHooks(base::JoinPath(cfg.RepoPath, "hooks"),
                                  base::JoinPath(staged, "hooks"))) {
    return base::Fail(base::Wrapf(err, "copy carrier hooks: {}"));
  }

  logLine(log, "verifying new generation");
  if (base::Error err =
          runTool(base::Input::Null(), nullptr, cfg.SVNAdmin, {"verify", "--quiet", staged})) {
    return base::Fail(base::Wrapf(err, "verify new generation: {}"));
  }
  base::Result<Meta> meta = describeSwap(cfg.RepoPath, staged, cfg.ArchiveDir, tag, head, reason);
  if (!meta) return base::Fail(meta.error());
  // Runs after verify, so what Prepare writes is not covered by it, and before the journal, so its
  // failure can still be undone.
  if (cfg.Prepare) {
    if (base::Error err = cfg.Prepare(staged, *meta)) {
      return base::Fail(base::Wrapf(err, "prepare new generation: {}"));
    }
  }
  return prepareSwap(cfg.RepoPath, cfg.ArchiveDir, gen.work, {manifest}, *meta);
}

}  // namespace

base::Error LoadConfig::Validate() {
  if (!base::IsAbsolute(SVNAdmin)) {
    return base::Errorf("svnadmin must be an absolute path, got {}", base::quote(SVNAdmin));
  }
  if (base::Error err = validateSwapPaths(RepoPath, ArchiveDir)) return err;
  // The tools that read the carrier come from svnadmin's own installation,
  // never from whatever the search path finds.
  const std::string bin = base::DirPath(base::CleanPath(SVNAdmin));
  // For /usr/bin/svnadmin, bin is /usr/bin. Tools the caller has set are kept, and the checks
  // below apply to them.
  if (SVNLook.empty()) SVNLook = base::JoinPath(bin, kSvnlook);
  if (SVN.empty()) SVN = base::JoinPath(bin, kSvn);
  if (!base::IsAbsolute(SVNLook)) {
    return base::Errorf("svnlook must be an absolute path, got {}", base::quote(SVNLook));
  }
  if (!base::IsAbsolute(SVN)) {
    return base::Errorf("svn must be an absolute path, got {}", base::quote(SVN));
  }
  return requireRepository(RepoPath);
}

base::Result<Meta> LoadGeneration(const LoadConfig& config, int dump_fd, const std::string& reason,
                                  std::ostream& log) {
  // Must come before Validate: a swap stopped between archiving the carrier and installing its
  // successor may leave no repository at RepoPath, which requireRepository would refuse.
  base::Result<std::optional<Meta>> recovered = Recover(config.RepoPath, config.ArchiveDir, reason);
  if (!recovered) return base::Fail(recovered.error());
  if (*recovered) return **recovered;

  // Validate writes into its object, and config is const.
  LoadConfig cfg = config;
  if (base::Error err = cfg.Validate()) return base::Fail(err);
  base::Result<swapEntry> entry = enterSwap(cfg.RepoPath, cfg.ArchiveDir, reason);
  if (!entry) return base::Fail(entry.error());
  // enterSwap can also report a finished swap, whose metadata is then the result and the dump
  // stays unread.
  if (entry->finished) return *entry->finished;

  base::Result<std::int64_t> head = headRev(cfg.RepoPath, cfg.SVNLook);
  if (!head) return base::Fail(head.error());

  base::Result<pendingGeneration> gen = pendingGeneration::block(cfg.RepoPath);
  if (!gen) return base::Fail(gen.error());
  base::Result<swapRecord> record = stageLoad(cfg, dump_fd, reason, log, *gen, *head);
  if (!record) {
    return base::Fail(gen->settle(cfg.ArchiveDir, record.error()));
  }

  checkpoint("prepared");
  // The journal is published by now, so an error is not settled; a later call with the same reason
  // can finish the swap.
  if (base::Error err = record->finish(cfg.ArchiveDir)) return base::Fail(err);
  const Meta& meta = record->meta;
  logLine(log, fmt::format("done: new generation uuid={} (was carrier uuid={} r{}); archive={}",
                           meta.NewUUID, meta.OldUUID, meta.OldHead, meta.ArchiveDir));
  return meta;
}

}  // namespace torvex::svnrotate
