/*
 * Publishes a realm's snapshot by optimistic concurrency. Each attempt in Update asks for the
 * youngest revision, reads everything at that one revision, lets the change function compute the
 * next snapshot, and commits it from a temporary file with the same revision as its base. Only a
 * failed commit leads to another attempt; a failure while reading, changing, validating or
 * encoding ends the call at once. Publish is Update with a change function for a single incident.
 */
#include "internal/serveralerts/publisher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/serveralerts/output.hpp"
#include "internal/svnurl/svnurl.hpp"

namespace torvex::serveralerts {

namespace {

// The whole trimmed text must be a number: "12\n" gives 12, while "12x" is refused because parsing
// stops before the end.
base::Result<std::int64_t> ParseRevision(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) {
    return base::Fail(base::Errorf("invalid youngest revision {}", base::quote(trimmed)));
  }
  return value;
}

std::string TempDirectory(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// A new private file holding `bytes`; its path.
base::Result<std::string> WriteTemporary(const std::string& dir, std::string_view bytes) {
  base::Result<std::string> random = base::RandomBytes(8);
  if (!random) return base::Fail(random.error());
  const std::string path = base::JoinPath(dir, "torvex-alert-" + base::HexEncode(*random) + ".json");
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 keeps other
  // users from reading the file.
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return base::Fail(fd.error());
  base::Error written = base::WriteAll(fd->get(), bytes);
  // The file is closed even after a failed write, and a failed close also counts, since either can
  // mean that the bytes are not all there.
  base::Error closed = fd->close();
  if (written || closed) {
    ::unlink(path.c_str());
    return base::Fail(base::Error::Join({written, closed}));
  }
  return path;
}

}  // namespace

base::Result<bool> Publisher::Update(const base::Context& ctx, std::string_view realm_id,
                                     const ChangeFunction& change) const {
  // The realm goes into repository paths and URLs below, so it must parse as a UUID before
  // anything is run.
  if (base::Result<base::Uuid> id = base::ParseUuid(realm_id); !id) return base::Fail(id.error());
  if (!base::IsAbsolute(Repository) || !base::IsAbsolute(SVNLook) || !base::IsAbsolute(SVNMucc)) {
    return base::Fail(base::Error::New("publisher paths must be absolute"));
  }
  const std::string realm(realm_id);
  const std::string url = svnurl::File(Repository);
  const std::string snapshot_path = "alerts/" + realm + "/snapshot.json";
  base::Error last;
  for (int attempt = 1; attempt <= kPublishAttempts; ++attempt) {
    base::Result<std::string> youngest = output(ctx, SVNLook, {"youngest", Repository});
    if (!youngest) return base::Fail(youngest.error());
    base::Result<std::int64_t> head = ParseRevision(*youngest);
    if (!head) return base::Fail(head.error());
    // Every read below names this revision, so directory listing and snapshot belong to one state
    // even if others commit meanwhile.
    const std::string rev = std::to_string(*head);
    const std::vector<std::string> tree = {"tree", "--non-recursive", "--full-paths", "-r", rev,
                                           Repository};
    base::Result<std::string> top = output(ctx, SVNLook, tree);
    if (!top) return base::Fail(top.error());
    // The tree listing marks directories with a trailing slash, so a plain file named "alerts"
    // does not match.
    const bool alerts_dir = hasLine(*top, "alerts/");
    bool realm_dir = false;
    if (alerts_dir) {
      std::vector<std::string> below = tree;
      below.push_back("alerts");
      base::Result<std::string> listing = output(ctx, SVNLook, below);
      if (!listing) return base::Fail(listing.error());
      realm_dir = hasLine(*listing, "alerts/" + realm + "/");
    }
    // Stays a default snapshot when the realm has no directory yet; the change function then
    // starts from that.
    alertchannel::Snapshot current;
    if (realm_dir) {
      base::Result<std::string> stored =
          output(ctx, SVNLook, {"cat", "-r", rev, Repository, snapshot_path});
      if (!stored) return base::Fail(stored.error());
      base::Result<alertchannel::Snapshot> decoded = alertchannel::Decode(*stored, realm);
      if (!decoded) return base::Fail(decoded.error());
      current = std::move(*decoded);
    }
    base::Result<alertchannel::Snapshot::Changed> next = change(current);
    if (!next) return base::Fail(next.error());
    // Nothing to commit, so no temporary file is written and the repository gets no empty
    // revision.
    if (!next->changed) return false;
    if (base::Error err = next->snapshot.Validate(realm)) return base::Fail(err);
    base::Result<std::string> bytes = base::json::EncodeCompact(next->snapshot);
    if (!bytes) return base::Fail(bytes.error());
    if (bytes->size() > alertchannel::MaxBytes) {
      return base::Fail(base::Error::New("alert snapshot too large"));
    }
    base::Result<std::string> temp = WriteTemporary(TempDirectory(TempDir), *bytes);
    if (!temp) return base::Fail(temp.error());
    // The base revision makes svnmucc refuse the commit when the snapshot has changed since it was
    // read, instead of overwriting the newer one.
    std::vector<std::string> mucc = {"--non-interactive", "--no-auth-cache", "-r", rev,
                                     "-m",                kCommitMessage};
    // Each mkdir is added only when the directory was missing at the revision read, parent before
    // child, and both ahead of the put that needs them.
    if (!alerts_dir) mucc.insert(mucc.end(), {"mkdir", url + "/alerts"});
    if (!realm_dir) mucc.insert(mucc.end(), {"mkdir", url + "/alerts/" + realm});
    mucc.insert(mucc.end(), {"put", *temp, url + "/" + snapshot_path});
    base::Result<std::string> committed = output(ctx, SVNMucc, mucc);
    ::unlink(temp->c_str());
    if (committed) return true;
    // Once the context has ended a retry could only fail too, so its error is returned in place of
    // the tool's.
    if (base::Error done = ctx.err()) return base::Fail(done);
    last = committed.error();
  }
  // Reached only after every attempt failed to commit, so last holds the error of the final one.
  return base::Fail(last);
}

base::Result<bool> Publisher::Publish(const base::Context& ctx, std::string_view realm_id,
                                      std::string_view key, std::string_view severity,
                                      std::string_view status, std::string_view text,
                                      const std::function<base::Time()>& now) const {
  return Update(ctx, realm_id, [&](const alertchannel::Snapshot& current) {
    // The clock is read inside the change function, so a retry gets a fresh time.
    return current.Change(realm_id, key, severity, status, text, now());
  });
}

}  // namespace torvex::serveralerts
