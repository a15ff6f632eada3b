/*
 * Switches SVN access files to read-only and back, with one journal entry per changed file as the
 * memory between the two. Hold computes the rewrite, stores the entry and only then replaces the
 * config; Restore puts the original back and only then removes the entry. Both compare the
 * config's bytes and mode with the entry and stop if it is neither the original nor the held
 * version. That order lets a run cut short between two writes be repeated.
 */
#include "internal/storagewatch/repository_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"

namespace torvex::storagewatch {

namespace {

const char* const kJournalSuffix = ".json";

base::Error RootsAbsolute(const RepositoryPolicy& policy) {
  if (!base::IsAbsolute(policy.Root) || !base::IsAbsolute(policy.JournalRoot)) {
    return base::Error::New("repository policy roots must be absolute");
  }
  return {};
}

std::string_view LineEnding(std::string_view line) {
  // The longer ending is tested first, because a line ending in "\r\n" also ends in "\n".
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return "";
}

std::string AsText(const base::json::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

base::json::Bytes AsBytes(std::string_view text) { return base::json::Bytes(text.begin(), text.end()); }

base::Error ModeChanged() {
  return base::Error::New("repository policy mode changed; administrator action required");
}

// The journal entry's checks beyond its decoding: the backup must be what
// the hold would write.
base::Error CheckBackup(const repositoryPolicyRecord& entry) {
  // Repeats the rewrite on the stored original and demands the stored held bytes exactly. An
  // original that grants no write is refused too, since Hold makes no entry for one. A change to
  // the rewrite's output would therefore invalidate entries already on disk.
  base::Result<readOnlyRewrite> rewrite = readOnlyRepositoryConfig(AsText(entry.original));
  if (!rewrite || !rewrite->changed || rewrite->content != AsText(entry.held)) {
    return base::Error::New("invalid repository policy backup");
  }
  return {};
}

}  // namespace

// Goes through the content line by line, copying all but a granting line unchanged. Duplicates,
// unknown values and a missing setting are errors, so success means that exactly one explicit
// setting was found and that the result says "read" or "none".
base::Result<readOnlyRewrite> readOnlyRepositoryConfig(std::string_view content) {
  readOnlyRewrite out;
  out.content.reserve(content.size());
  bool in_general = false;
  bool seen_general = false;
  bool seen_access = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // The line keeps its newline, so the copies below reproduce the bytes; a last line without one
    // runs to the end of the content.
    end = end == std::string_view::npos ? content.size() : end + 1;
    const std::string_view line = content.substr(start, end - start);
    start = end;
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') {
      out.content += line;
      continue;
    }
    if (trimmed.front() == '[') {
      // Only this exact header counts, and any other one ends the section. Text after the bracket
      // makes it a different header, which ends in an error below if no plain one follows.
      in_general = trimmed == "[general]";
      if (in_general) {
        if (seen_general) return base::Fail(base::Error::New("duplicate SVN general section"));
        seen_general = true;
      }
      out.content += line;
      continue;
    }
    const std::size_t eq = trimmed.find('=');
    // The same key in another section, or a line without "=", is copied and not counted as the
    // setting.
    if (!in_general || eq == std::string_view::npos ||
        base::TrimSpace(trimmed.substr(0, eq)) != "auth-access") {
      out.content += line;
      continue;
    }
    if (seen_access) return base::Fail(base::Error::New("duplicate SVN auth-access"));
    seen_access = true;
    const std::string_view value = base::TrimSpace(trimmed.substr(eq + 1));
    if (value == "write") {
      // The line is rebuilt, not patched: "  auth-access=write\r\n" becomes "auth-access =
      // read\r\n", losing its indent and spacing.
      out.content += "auth-access = read";
      out.content += LineEnding(line);
      out.changed = true;
    } else if (value == "read" || value == "none") {
      out.content += line;
    } else {
      return base::Fail(base::Error::New("unrecognized SVN auth-access"));
    }
  }
  // A config that leaves the setting out is refused, so no implicit default is ever taken for
  // read-only.
  if (!seen_general || !seen_access) {
    return base::Fail(base::Error::New("explicit SVN general/auth-access required"));
  }
  return out;
}

base::Result<policyFile> readPolicyFile(const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return base::Fail(base::Error::New("unsafe repository policy file"));
  }
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  // The size from lstat may be out of date by now, so the limit is enforced again on what is read,
  // with one extra byte to reveal an excess.
  base::Result<std::string> bytes = base::ReadAll(fd->get(), limit + 1);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() > limit) {
    return base::Fail(base::Error::New("repository policy file exceeds limit"));
  }
  return policyFile{std::move(*bytes), static_cast<mode_t>(st.st_mode & 0777)};
}

base::Error writePolicyFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // Passing the path itself as owner target gives the replacement the owner of the old file or,
  // for a new journal entry, of its directory.
  durable::ReplaceOptions options = ownedReplaceOptions(".capacity-repo-policy-", path);
  options.mode = mode;
  return durable::ReplaceFile(path, bytes, options);
}

base::Result<repositoryPolicyRecord> decodeRepositoryPolicyRecord(std::string_view bytes,
                                                                  std::string_view repo_id) {
  repositoryPolicyRecord entry;
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, entry);
  if (!end) return base::Fail(end.error());
  // Nothing may follow the JSON value, and the stored ID must match the one asked for, so an entry
  // copied under another repository's name is refused. The mode limit admits permission bits only,
  // as Hold applies this value to the config.
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd ||
      entry.schema != kRepositoryPolicySchema || entry.repo_id != repo_id || entry.mode > 0777) {
    return base::Fail(base::Error::New("invalid repository policy journal"));
  }
  if (base::Error err = CheckBackup(entry)) return base::Fail(err);
  return entry;
}

base::Result<std::string> RepositoryPolicy::configPath(std::string_view repo_id) const {
  if (base::Error err = RootsAbsolute(*this)) return base::Fail(err);
  // Checked before the ID becomes part of a path; a canonical UUID can't contain "/" or "..".
  if (!base::IsCanonicalUuid(repo_id)) {
    return base::Fail(base::Error::New("repository policy ID must be canonical UUID"));
  }
  const std::string repository = base::JoinPath(Root, repo_id);
  const std::string conf = base::JoinPath(repository, "conf");
  // Each level is tested separately, as lstat examines only the last component and follows links
  // before it. Root is cleaned because a trailing slash would make lstat follow a link there too.
  for (const std::string& dir : {base::CleanPath(Root), repository, conf}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(base::Error::New("repository policy directory must not be a symlink"));
    }
  }
  return base::JoinPath(conf, "svnserve.conf");
}

base::Result<repositoryPolicyRecord> RepositoryPolicy::record(std::string_view repo_id) const {
  base::Result<policyFile> file =
      readPolicyFile(base::JoinPath(JournalRoot, std::string(repo_id) + kJournalSuffix),
                     kMaxRepositoryPolicyJournalBytes);
  if (!file) return base::Fail(file.error());
  return decodeRepositoryPolicyRecord(file->bytes, repo_id);
}

// Can be run again after a failure: repositories already held are recognised by their entry and
// skipped. An error leaves the earlier ones held and the later ones untouched.
base::Error RepositoryPolicy::Hold() const {
  if (base::Error err = RootsAbsolute(*this)) return err;
  if (base::Error err = EnsurePrivateDirectory(JournalRoot, base::DirPath(JournalRoot))) return err;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Root);
  if (!entries) return entries.error();
  for (const base::DirEntry& dirent : *entries) {
    const std::string& repo_id = dirent.name;
    // Other names in the root are not treated as repositories and are passed over without an
    // error.
    if (!base::IsCanonicalUuid(repo_id)) continue;
    base::Result<std::string> path = configPath(repo_id);
    if (!path) return path.error();
    base::Result<policyFile> current = readPolicyFile(*path, kMaxRepositoryConfigBytes);
    if (!current) return current.error();
    base::Result<repositoryPolicyRecord> entry = record(repo_id);
    // Only a missing entry allows a new one. An unreadable or invalid entry must not be
    // overwritten, as it may hold the sole copy of the original.
    if (!entry && entry.error().is(base::ErrNotExist)) {
      base::Result<readOnlyRewrite> rewrite = readOnlyRepositoryConfig(current->bytes);
      if (!rewrite) return rewrite.error();
      if (!rewrite->changed) continue;  // already read-only: nothing to undo later
      repositoryPolicyRecord fresh{std::string(kRepositoryPolicySchema), repo_id,
                                   AsBytes(current->bytes), AsBytes(rewrite->content),
                                   static_cast<std::uint32_t>(current->mode)};
      base::Result<std::string> encoded = base::json::EncodeCompact(fresh);
      if (!encoded) return encoded.error();
      // The entry must read back, or Restore could never undo this hold.
      if (encoded->size() > kMaxRepositoryPolicyJournalBytes) {
        return base::Error::New("repository policy journal exceeds limit");
      }
      const std::string journal = base::JoinPath(JournalRoot, repo_id + kJournalSuffix);
      // The entry has to be stored before the config changes, or a crash in between would lose the
      // original bytes.
      if (base::Error err = writePolicyFile(journal, *encoded, 0600)) return err;
      // From here a new entry and one left by an earlier run take the same path.
      entry = std::move(fresh);
    }
    if (!entry) return entry.error();
    if (current->mode != entry->mode) return ModeChanged();
    // An earlier run got as far as replacing the config, so nothing remains to be done.
    if (current->bytes == AsText(entry->held)) continue;
    // Neither held nor original means that somebody edited the file after it was journalled;
    // writing now would destroy that edit.
    if (current->bytes != AsText(entry->original)) {
      return base::Errorf("repository {} configuration changed during capacity stop", repo_id);
    }
    if (base::Error err = writePolicyFile(*path, AsText(entry->held), entry->mode)) return err;
  }
  return {};
}

// Handles one entry completely before the next, so an error leaves the remaining entries in place
// for another run.
base::Error RepositoryPolicy::Restore() const {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(JournalRoot);
  if (!entries) {
    // No journal directory means that nothing was ever held, which counts as success.
    if (entries.error().is(base::ErrNotExist)) return {};
    return entries.error();
  }
  for (const base::DirEntry& dirent : *entries) {
    const std::string_view name = dirent.name;
    if (!name.ends_with(kJournalSuffix)) {
      return base::Error::New("unexpected repository policy journal entry");
    }
    const std::string repo_id(name.substr(0, name.size() - std::string_view(kJournalSuffix).size()));
    // Also validates the ID cut from the file name, before record builds a path from it.
    base::Result<std::string> path = configPath(repo_id);
    if (!path) return path.error();
    base::Result<repositoryPolicyRecord> entry = record(repo_id);
    if (!entry) return entry.error();
    base::Result<policyFile> current = readPolicyFile(*path, kMaxRepositoryConfigBytes);
    if (!current) return current.error();
    // Compared before any write, so a config whose permissions were changed meanwhile keeps both
    // its bytes and its entry.
    if (current->mode != entry->mode) return ModeChanged();
    if (current->bytes == AsText(entry->held)) {
      if (base::Error err = writePolicyFile(*path, AsText(entry->original), current->mode)) {
        return err;
      }
    } else if (current->bytes != AsText(entry->original)) {
      return base::Error::New("repository policy changed; administrator action required");
    }
    const std::string journal = base::JoinPath(JournalRoot, dirent.name);
    // Removed only once the original is back, because Hold takes a missing entry as leave to
    // journal the current content as the original.
    if (::unlink(journal.c_str()) != 0) return base::SystemError("remove " + journal, errno);
    // Makes the removal durable before the next repository is touched.
    if (base::Error err = durable::SyncDirectory(JournalRoot)) return err;
  }
  return {};
}

}  // namespace torvex::storagewatch
