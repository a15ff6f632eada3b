/*
 * Corrects ownership in the service working copy and prints a JSON record of what was inspected
 * and changed. runServiceWCOwnershipCorrector enters a first sandbox stage, has
 * checkRootOwnedConfig vet the configuration path, loads the file and only then applies the full
 * profile, since the two directories it names come from that configuration. The correction runs
 * last, inside that profile.
 */
#include "internal/servertool/ownership_corrector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/common.hpp"
#include "internal/servertool/profile.hpp"
#include "pkg/repoworker/ownership_corrector_unix.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kProgram = "torvex-service-wc-corrector";

// Works on an open descriptor, so the object judged is the one that was opened, even if the name
// is pointed elsewhere meanwhile.
base::Error requireRootOwned(int fd, const std::string& path, bool directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SystemError("fstat " + path, errno);
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return base::Errorf("{} is not a {}", path, directory ? "directory" : "regular file");
  }
  // 022 is the write bit for group and for others: mode 0644 gives 0 and passes, 0664 gives 020
  // and is refused. The sticky bit makes no difference, so a 1777 directory is refused too.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return base::Errorf("{} must be owned by root and not writable by group or others", path);
  }
  return {};
}

}  // namespace

base::Error checkRootOwnedConfig(const std::string& path) {
  if (!path.starts_with("/")) return base::Error::New("server toolchain config path must be absolute");
  const std::string clean = base::CleanPath(path);
  base::Result<base::Fd> dir = base::OpenFile("/", O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  // The loop below checks only what it opens beneath "/", so the starting directory needs its own
  // check.
  if (base::Error err = requireRootOwned(dir->get(), "/", true)) return err;
  std::vector<std::string> parts;
  // For "/etc/torvex/server.json" the slashes found at 4 and 11 give "etc" and "torvex", and the
  // search from 12 finds none, so min() takes the end of the string and yields "server.json". A
  // bare "/" yields no parts.
  for (std::size_t start = 1; start < clean.size();) {
    const std::size_t end = std::min(clean.find('/', start), clean.size());
    parts.push_back(clean.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return base::Error::New("/ is not a regular file");
  std::string at;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at += "/" + parts[i];
    const bool last = i + 1 == parts.size();
    // Each openat gets a single component, so O_NOFOLLOW refuses a link at every level and not
    // just at the end. O_NONBLOCK keeps the last open from hanging on a FIFO before its type can
    // be checked.
    const int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY);
    int raw = -1;
    do {
      raw = ::openat(dir->get(), parts[i].c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return base::SystemError("open " + at, errno);
    base::Fd next(raw);
    // Checked before `next` becomes the base of the following openat, so no name is looked up in a
    // directory that has not passed.
    if (base::Error err = requireRootOwned(next.get(), at, !last)) return err;
    *dir = std::move(next);
  }
  return {};
}

int runServiceWCOwnershipCorrector(const std::string& config_path,
                                   const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  if (!args.empty()) {
    err << kProgram << ": no arguments are accepted\n";
    err.flush();
    return base::kExitUsage;
  }
  const std::string sandbox_label = std::string(kProgram) + " sandbox";
  if (base::Error e = sandboxBegin(kOwnershipCorrectorPromises)) {
    talk::WriteDiagnostic(err, sandbox_label, e);
    return base::kExitSoftware;
  }
  // Checked first: the chain being root's and unwritable is what makes the
  // loader's own read of the same path trustworthy.
  base::Result<serverconfig::Config> config = [&]() -> base::Result<serverconfig::Config> {
    if (base::Error e = checkRootOwnedConfig(config_path)) return base::Fail(e);
    return serverconfig::LoadFor(config_path, 0);
  }();
  if (!config) {
    talk::WriteDiagnostic(err, std::string(kProgram) + " config", config.error());
    return base::kExitConfig;
  }
  const std::string& root = config->Activation.Root;
  const std::string& wc = config->Activation.ServiceWorkingCopy;
  // Both paths come from the loaded configuration, which is why this stage cannot be merged with
  // sandboxBegin above.
  obsandbox::Profile profile{std::string(kProgram), std::string(kOwnershipCorrectorPromises),
                             {{"activation-root", root, "rwc"}, {"service-wc", wc, "rwc"}}};
  if (base::Error e = sandboxApply(profile)) {
    talk::WriteDiagnostic(err, sandbox_label, e);
    return base::kExitSoftware;
  }
  auto [done, failed] = repoworker::CorrectServiceWorkingCopyOwnership(root, wc);
  if (failed) {
    talk::WriteDiagnostic(err, kProgram, failed);
    return base::kExitDataErr;
  }
  // Filled by position, so the values must keep the member order: corrected, inspected, schema,
  // status, working_copy.
  const ownershipCorrectionRecord record{done.corrected, done.inspected,
                                         std::string(kOwnershipCorrectionSchema), "ok",
                                         base::CleanPath(wc)};
  if (writeJSON(out, record)) return base::kExitSoftware;
  return base::kExitOK;
}

}  // namespace torvex::servertool
