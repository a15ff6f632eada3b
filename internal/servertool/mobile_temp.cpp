/*
 * Vets a directory and then switches the process's TMPDIR to it. The environment is touched last,
 * so a refusal at an earlier step leaves TMPDIR as it was. The closure handed back owns a copy of
 * the earlier state and can undo the switch long after this call.
 */
#include "internal/servertool/mobile_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/path.hpp"
#include "base/random.hpp"
#include "internal/mobileworker/errors.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::servertool {

base::Result<std::function<void()>> prepareMobileTemp(const std::string& temp_root) {
  if (temp_root.empty()) return std::function<void()>([] {});
  const std::string root = base::CleanPath(temp_root);
  if (!base::IsAbsolute(root) || root == "/") {
    return base::Fail(base::Error::New("must be an absolute dedicated directory"));
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + root, errno));
  // lstat does not follow a link, so a symlink to a good directory fails S_ISDIR. Mode 0750 fails
  // since 0750 & 077 is 050.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("{} must be a private directory (0700), not a symlink", root));
  }

  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root);
  if (!dir) return base::Fail(dir.error());
  base::Result<publicshares::storage::TempFile> probe =
      publicshares::storage::CreateTemp(*dir, ".torvex-write-check-");
  if (probe) {
    if (base::Error err = probe->file.close()) return base::Fail(err);
    if (base::Error err = dir->unlink(probe->name)) return base::Fail(err);
  } else if (!mobileworker::IsStorageFull(probe.error())) {
    return base::Fail(probe.error());
  }

  // An optional keeps an unset TMPDIR apart from an empty one. The text is copied because setenv
  // may invalidate getenv's pointer.
  std::optional<std::string> previous;
  if (const char* value = std::getenv("TMPDIR"); value != nullptr) previous = value;
  if (::setenv("TMPDIR", root.c_str(), 1) != 0) {
    return base::Fail(base::SystemError("setenv TMPDIR", errno));
  }
  return std::function<void()>([previous] {
    if (previous) {
      ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  });
}

}  // namespace torvex::servertool
