/*
 * Takes a command from its access record to an open configuration and store, narrowing the
 * process's rights on the way. The record's flags pick the secrets to load and the first promises;
 * settings from the loaded configuration are then written into the record's copy, from which the
 * full profile is derived. Paths must therefore be resolved before the profile is built, and the
 * store is opened only once that profile has been applied.
 */
#include "internal/servertool/common.hpp"

#include <string>
#include <utility>

#include "base/path.hpp"
#include "internal/servertool/profile.hpp"

namespace torvex::servertool {

serverconfig::Secrets SecretsMask(const toolAccess& access) {
  serverconfig::Secrets mask = 0;
  if (access.needOTP) mask |= serverconfig::SecretOTP;
  if (access.needSMTP) mask |= serverconfig::SecretSMTP;
  if (access.needWorker) mask |= serverconfig::SecretWorker;
  if (access.needWorkerPublic) mask |= serverconfig::SecretWorkerPublic;
  // Either flag asks for the activation settings; with both set the bit is or-ed in once, so the
  // mask is still 16.
  if (access.needActivation || access.needSVN) mask |= serverconfig::SecretActivation;
  return mask;
}

base::Result<OpenedFiles> openFiles(std::string_view config_path, toolAccess access) {
  if (base::Error err = sandboxBegin(PromiseChoice(access))) return base::Fail(err);

  base::Result<serverconfig::Config> loaded =
      serverconfig::LoadFor(config_path, SecretsMask(access));
  if (!loaded) return base::Fail(loaded.error());
  serverconfig::Config& cfg = *loaded;
  const serverconfig::RepositoryFile& repos = cfg.Repositories;

  // With no results root the repository paths stay empty even when the flag asks for them.
  if (access.needRepositoryData && !repos.ResultsRoot.empty()) {
    access.repositoryRoot = repos.Root;
    access.repositoryAuthz = repos.DataAuthzFile;
    access.svnAdminBinary = repos.SVNAdminBinary;
    if (access.needRepoInspection) access.svnLookBinary = repos.EffectiveSVNLookBinary();
  }

  // A record without onboarding areas has no store to check or open; the
  // store refuses an empty area set, which would make such a command fail
  // on every run.
  const onboarding::Access store_access{.Areas = access.areas, .NeedOTP = access.needOTP};
  const bool has_store = access.areas != 0;
  if (has_store) {
    if (base::Error err = onboarding::CheckExisting(cfg.Root, store_access)) {
      return base::Fail(err);
    }
  }

  const std::string public_share_state_root =
      cfg.PublicShares.Enabled ? cfg.PublicShares.EffectiveStateRoot(repos.ResultsRoot) : "";
  if (access.needRotationArchive) access.rotationArchiveRoot = repos.RotationArchiveRoot;
  if (access.needDemoCapacity && cfg.Demo.Enabled && base::IsAbsolute(repos.Root)) {
    access.capacityRoot = repos.Root;
  }

  const obsandbox::Profile profile =
      repositoryProfile(cfg.Root, access, cfg.Activation, repos.ResultsRoot,
                        repos.DeletionArchiveRoot, public_share_state_root);
  base::Error applied = access.needSVN ? sandboxApplyForExec(profile, obsandbox::kExecPromises)
                                       : sandboxApply(profile);
  if (applied) return base::Fail(applied);

  OpenedFiles opened;
  if (has_store) {
    base::Result<onboarding::Files> store =
        onboarding::OpenPrepared(cfg.Root, store_access, cfg.Onboarding);
    if (!store) return base::Fail(store.error());
    opened.Store = *std::move(store);
  }
  // Moved last, because cfg refers into loaded and OpenPrepared above still reads its Root and
  // Onboarding.
  opened.Config = std::move(cfg);
  return opened;
}

base::Error WriteResultLine(std::ostream& out, std::string_view line) {
  std::string text;
  // Leaves room for the line feed, so a 10-byte line goes out as one 11-byte write.
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check lets a failure that shows only on flush reach the caller.
  out.flush();
  if (!out) return base::Error::New("write result: output stream failed");
  return {};
}

}  // namespace torvex::servertool
