/*
 * Writes and reads the record that lets an interrupted swap be completed. prepareSwap hashes the
 * artifacts in the work directory, validates the record, and publishes its JSON under the name
 * that swapPath derives from the repository. readSwapJournal checks the file itself and passes its
 * text to decodeSwapJournal, which checks size and form. Reading does not call validate, so a
 * decoded record is not yet tied to a particular repository and archive.
 */
#include "internal/svnrotate/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/svnrotate/files.hpp"

namespace torvex::svnrotate {

const base::Error ErrJournalFile = base::Error::New("invalid swap journal file");
const base::Error ErrJournalTrailing = base::Error::New("trailing swap journal data");
const base::Error ErrJournalIdentity = base::Error::New("invalid swap journal identity");
const base::Error ErrJournalNoManifest = base::Error::New("swap journal lacks manifest");
const base::Error ErrJournalArtifactName = base::Error::New("invalid swap artifact name");
const base::Error ErrJournalArtifactHash = base::Error::New("invalid swap artifact hash");

std::function<void(std::string_view step)> swapCheckpoint = [](std::string_view) {};

void checkpoint(std::string_view step) {
  if (swapCheckpoint) swapCheckpoint(step);
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string swapRecord::staged() const { return base::JoinPath(Work, kStagedName); }

base::Error swapRecord::validate(const std::string& repo, const std::string& archive) const {
  const std::string clean_archive = base::CleanPath(archive);
  const std::string work_name = baseName(Work);
  const std::string& tag = meta.Tag;
  // For archive /srv/archive/ and Work /srv/archive/.rotate-work-abc, the parent is /srv/archive
  // and the name .rotate-work-abc, so both match. The tag becomes part of file names, hence no
  // slash, and ArchiveDir must be exactly what the tag yields.
  const bool identity_ok =
      Schema == kSwapSchema && Repo == base::CleanPath(repo) &&
      // The work directory is removed recursively: only its canonical form
      // directly inside the archive directory is trusted.
      base::IsAbsolute(Work) && Work == base::CleanPath(Work) &&
      base::DirPath(Work) == clean_archive &&
      (startsWith(work_name, kLoadWorkPrefix) || startsWith(work_name, kRotateWorkPrefix)) &&
      !tag.empty() && tag != "." && tag != ".." && tag.find('/') == std::string::npos &&
      meta.ArchiveDir == base::JoinPath(clean_archive, tag + ".svn") && !meta.OldUUID.empty() &&
      !meta.NewUUID.empty() && meta.OldUUID != meta.NewUUID && !Artifacts.empty() &&
      Artifacts.size() <= 2;
  if (!identity_ok) return ErrJournalIdentity;
  const std::string manifest = tag + ".log.xml";
  if (Artifacts.count(manifest) == 0) return ErrJournalNoManifest;
  for (const auto& [name, hash] : Artifacts) {
    // With the manifest required and at most two entries, the only other artifact can be one dump,
    // such as the tag followed by .r3-r42.dump.gz.
    const bool name_ok = name.find('/') == std::string::npos &&
                         (name == manifest ||
                          (startsWith(name, tag + ".r") && endsWith(name, ".dump.gz")));
    if (!name_ok) return ErrJournalArtifactName;
  }
  for (const auto& [name, hash] : Artifacts) {
    base::Result<std::string> raw = base::HexDecode(hash);
    // SHA-256 is 32 bytes, or 64 hex digits; abcd decodes to 2 bytes and is refused.
    if (!raw || raw->size() != 32) return ErrJournalArtifactHash;
  }
  return {};
}

std::string swapPath(const std::string& repo, const std::string& archive) {
  // Cleaning first gives /srv/repos/r1/ and /srv/repos/r1 the same journal, and the hash turns a
  // path with slashes into one file name.
  return base::JoinPath(archive, ".swap-" + base::Sha256Hex(base::CleanPath(repo)) + ".json");
}

base::Result<std::string> encodeSwapJournal(const swapRecord& record) {
  return base::json::EncodeCompact(record);
}

base::Result<swapRecord> prepareSwap(const std::string& repo, const std::string& archive,
                                     const std::string& work,
                                     const std::vector<std::string>& artifact_names,
                                     const Meta& meta) {
  swapRecord record;
  record.Schema = kSwapSchema;
  // Stored as given, so the caller must pass the cleaned path; validate refuses any other
  // spelling.
  record.Repo = repo;
  record.Work = work;
  record.meta = meta;
  for (const std::string& name : artifact_names) {
    if (name.empty()) continue;
    base::Result<std::string> hash = artifactHash(base::JoinPath(work, name));
    if (!hash) return base::Fail(hash.error());
    record.Artifacts[name] = *hash;
  }
  if (base::Error err = record.validate(repo, archive)) return base::Fail(err);
  // The work directory's entries must be durable before a journal names them, or a crash could
  // leave a journal whose files are gone.
  if (base::Error err = fsyncDir(work)) return base::Fail(err);
  base::Result<std::string> text = encodeSwapJournal(record);
  if (!text) return base::Fail(text.error());
  // What is published must read back as the journal it describes.
  base::Result<swapRecord> reread = [&]() -> base::Result<swapRecord> {
    swapRecord back;
    if (base::Error err = base::json::Decode(*text, back)) return base::Fail(err);
    return back;
  }();
  if (!reread) return base::Fail(reread.error());
  if (base::Error err = reread->validate(repo, archive)) return base::Fail(err);
  if (base::Error err = publishBytes(swapPath(repo, archive), *text, 0600)) return base::Fail(err);
  // Makes the journal's directory entry durable. An error here comes after publishing, so failure
  // does not prove that no journal exists.
  if (base::Error err = fsyncDir(archive)) return base::Fail(err);
  return record;
}

base::Result<swapRecord> readSwapJournal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxJournalBytes)) {
    return base::Fail(ErrJournalFile);
  }
  // The path may have changed since lstat: O_NOFOLLOW turns a new link into ELOOP, and O_NONBLOCK
  // keeps a FIFO from stalling the open.
  base::Result<base::Fd> file = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (base::ErrnoOf(file.error()) == ELOOP) return base::Fail(ErrJournalFile);
    return base::Fail(file.error());
  }
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) {
    return base::Fail(base::SystemError("stat " + path, errno));
  }
  // Matching device and inode show that the descriptor is the file that lstat examined.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return base::Fail(ErrJournalFile);
  }
  // One byte above the limit, so that a file which grew after the size check is still seen as too
  // long.
  base::Result<std::string> text = base::ReadAll(file->get(), kMaxJournalBytes + 1);
  if (!text) return base::Fail(text.error().wrap("read " + path));
  return decodeSwapJournal(*text);
}

base::Result<swapRecord> decodeSwapJournal(std::string_view text) {
  if (text.size() > kMaxJournalBytes) return base::Fail(ErrJournalFile);
  swapRecord record;
  base::Result<std::size_t> end = base::json::DecodeFirst(text, record);
  if (!end) return base::Fail(end.error());
  // Trailing white space gives kEnd; a second value or text such as x does not.
  if (base::json::InspectTail(text, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(ErrJournalTrailing);
  }
  return record;
}

}  // namespace torvex::svnrotate
