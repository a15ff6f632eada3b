/*
 * Compares the staged payload of an archive-format release with its manifest. verifyArchiveStaged
 * walks the staged entries and the manifest files in step: it works out target, mode and ownership
 * afresh from the manifest, compares them with what staging recorded, and then hashes the file on
 * disk. archiveStagedRegular does the path check that has to pass before a staged file is opened.
 * The first mismatch ends the check with an error, and a manifest without archive_formats gets no
 * further than its own format validation.
 */
#include "internal/serverinstall/updater/archive_verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// The hash is compared here as written, letter case included; only the hash recorded by staging is
// compared case-insensitively later on.
bool SameFile(const manifest::File& a, const manifest::File& b) {
  return a.source == b.source && a.target == b.target && a.kind == b.kind && a.mode == b.mode &&
         a.owner == b.owner && a.group == b.group && a.sha256 == b.sha256;
}

}  // namespace

// Containment is decided on the cleaned text of both paths, then the disk is checked level by
// level. For root "/s/r" and path "/s/r/a/b" the levels are "/s/r", "/s/r/a" and "/s/r/a/b". The
// root itself must be a real directory, while the levels above it are not looked at.
base::Error archiveStagedRegular(const std::string& root, const std::string& path) {
  const base::Error escapes = base::Error::New("archive staged file escapes its private root");
  if (!base::IsAbsolute(root) || !base::IsAbsolute(path)) return escapes;
  const std::string croot = base::CleanPath(root);
  const std::string cpath = base::CleanPath(path);
  std::string rel;
  // Root "/" needs its own case, because croot + "/" would be "//", which no cleaned path starts
  // with.
  if (croot == "/") {
    rel = cpath.substr(1);
  } else if (cpath.starts_with(croot + "/")) {
    // The slash in the prefix keeps a sibling out: "/stage2/x" does not count as lying below
    // "/stage".
    rel = cpath.substr(croot.size() + 1);
  } else {
    return escapes;
  }
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return escapes;
  std::vector<std::string> parts = {croot};
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    // For the last component slash is npos, so the length runs past the end and substr cuts it to
    // what remains.
    parts.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string reached;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reached = i == 0 ? parts[0] : base::JoinPath(reached, parts[i]);
    struct stat st {};
    // lstat leaves only the final component unfollowed, so each prefix must have passed as a real
    // directory before the next level is tried.
    if (::lstat(reached.c_str(), &st) != 0) return base::SystemError("lstat " + reached, errno);
    const bool last = i + 1 == parts.size();
    if (S_ISLNK(st.st_mode) || (!last && !S_ISDIR(st.st_mode)) || (last && !S_ISREG(st.st_mode))) {
      return base::Errorf("archive staging contains an alias or nonregular component: {}", reached);
    }
  }
  return {};
}

base::Error Runner::verifyArchiveStaged(const base::Context& ctx, const manifest::Manifest& m,
                                        const std::vector<StagedFile>& staged,
                                        const std::string& root) const {
  if (base::Error err = m.ValidateArchiveFormats()) return err;
  if (!m.archive_formats) return {};
  // Equal sizes make the shared index below valid for both lists; staging must also keep the
  // manifest's order.
  if (staged.size() != m.files.size()) {
    return base::Error::New("archive staging does not contain the complete signed payload");
  }
  const manifest::Dirs dirs = installDirs();
  const platform::OwnershipManager& owners = ownership();
  // Holds resolved targets, so two entries that are spelled differently but name one path are
  // refused at the second.
  std::set<std::string> verified;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (base::Error err = ctx.err()) return err;
    const StagedFile& s = staged[i];
    const manifest::File& f = m.files[i];
    const std::string target = manifest::ResolveTarget(f.target, dirs);
    base::Result<mode_t> mode = parseMode(f.mode, f.kind);
    // The order of the tests matters: mode is dereferenced only after it is known to hold a value,
    // and front() is called only on a target that is not empty.
    if (!mode || target.empty() || target.front() != '/' || !SameFile(s.ManifestFile, f) ||
        s.Target != target || s.Mode != *mode ||
        base::ToLowerASCII(s.SHA256) != base::ToLowerASCII(f.sha256) || verified.contains(target)) {
      return base::Errorf("archive staged component binding differs: {}", f.target);
    }
    base::Result<platform::Ownership> ids = owners.Resolve(f.owner, f.group);
    if (!ids || !(*ids == s.Ownership)) {
      return base::Errorf("archive staged component ownership differs: {}", f.target);
    }
    verified.insert(target);
    // Equal text does not by itself show that the file lies below root or is free of links; the
    // call after this covers both.
    if (s.StagePath != base::JoinPath(root, f.source)) {
      return base::Errorf("archive staged source binding differs: {}", f.source);
    }
    if (base::Error err = archiveStagedRegular(root, s.StagePath)) return err;
    struct stat before {};
    if (::lstat(s.StagePath.c_str(), &before) != 0) {
      return base::SystemError("lstat " + s.StagePath, errno);
    }
    // O_NOFOLLOW refuses a link put at the name since the lstat, and O_NONBLOCK keeps the open
    // from waiting on a FIFO.
    base::Result<base::Fd> fd = base::OpenFile(s.StagePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fd.error();
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0) return base::SystemError("fstat " + s.StagePath, errno);
    // Device and inode tie the descriptor to the file that lstat saw, so a file exchanged between
    // the two calls is reported.
    if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino || !S_ISREG(opened.st_mode)) {
      return base::Error::New("archive staged file identity changed");
    }
    // Hashing reads through the descriptor just compared, not through the path again.
    base::Result<std::string> digest = hashDescriptor(fd->get(), s.StagePath);
    if (!digest) return digest.error();
    if (base::Error err = fd->close()) return err;
    if (*digest != base::ToLowerASCII(f.sha256)) {
      return base::Errorf("archive staged payload hash differs: {}", f.source);
    }
  }
  // Reports a cancellation that came while the last file was being hashed.
  return ctx.err();
}

}  // namespace torvex::serverinstall::updater
