/*
 * Works out which realm owns each path of a Subversion repository from who first committed it and
 * from the grants on record. Head reads the newest revision and an identity of the repository on
 * disk; Snapshot takes that head, gets the history from a cache or by replaying the log, and then
 * assigns owners from the service records. Only the history is cached: owners are computed on each
 * call, because realm and grant records can change without a commit. Before owners are returned
 * the head is read again, and any difference fails the call. PathOwner looks up one path in such a
 * snapshot.
 */
#include "pkg/repoworker/path_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <pugixml.hpp>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/svnurl/svnurl.hpp"
#include "pkg/repoworker/lock_release_path.hpp"
#include "pkg/pathownership/log.hpp"
#include "pkg/pathownership/replay.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/passport_client.hpp"
#include "pkg/repoworker/realm_grant.hpp"

namespace torvex::repoworker {

const base::Error ErrPathOwnerUnavailable =
    base::Error::New("authoritative path owner is unavailable");

namespace {

namespace po = pathownership;

constexpr std::size_t kHistoryOutputCap = 64ull << 20;
constexpr auto kHistoryCommandLimit = std::chrono::seconds(90);
// Part of the cache match: a file with another schema string is ignored and rebuilt, so change
// this value whenever the cached form or the meaning of its fields changes.
constexpr std::string_view kHistoryCacheSchema = "torvex.ownership-history/v2";
// Exactly 24 characters; it separates this digest from every other use.
constexpr std::string_view kHistoryIdentityLabel = "torvex.ownership-history";
static_assert(kHistoryIdentityLabel.size() == 24);

const base::Error ErrPathsNotAbsolute = base::Error::New("ownership authority paths must be absolute");
const base::Error ErrCacheNotAbsolute = base::Error::New("ownership cache must be absolute");
const base::Error ErrHistoryTooLarge = base::Error::New("ownership history exceeds 64 MiB");
const base::Error ErrInvalidRevision = base::Error::New("invalid repository revision");
const base::Error ErrInvalidIncarnation = base::Error::New("invalid repository incarnation");
const base::Error ErrRootNotReal =
    base::Error::New("ownership repository root is not a real directory");
const base::Error ErrRootChanged = base::Error::New("ownership repository root changed");
const base::Error ErrInvalidMetadata = base::Error::New("invalid ownership repository metadata");
const base::Error ErrMetadataChanged = base::Error::New("ownership repository metadata changed");
const base::Error ErrIncarnationChanged =
    base::Error::New("ownership repository incarnation changed");
const base::Error ErrIncompleteProperties =
    base::Error::New("incomplete ownership revision properties");
const base::Error ErrInvalidProperties = base::Error::New("invalid ownership revision properties");
const base::Error ErrOriginUnavailable = base::Error::New("ownership origin revision unavailable");

// The source member holds the history identity, not a path or URL. It ties the cached snapshot to
// one repository directory on disk, in addition to the UUID and revision inside the snapshot.
struct ownershipHistoryCache {
  std::string schema;
  std::string source;
  po::Snapshot snapshot;

  static auto json_members() {
    using base::json::Member;
    using R = ownershipHistoryCache;
    return std::tuple{Member("schema", &R::schema), Member("source", &R::source),
                      Member("snapshot", &R::snapshot)};
  }
};

using base::Fd;

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// An inode number is unique only within its device, so both have to match.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A small metadata file below the repository, checked by status before and
// after it is opened so that no link or swapped file is read.
base::Result<std::string> read_metadata(int dirfd, const char* name) {
  struct stat before {};
  if (::fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
      before.st_size > 1024) {
    return tl::unexpected(ErrInvalidMetadata);
  }
  Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !same_file(before, opened)) {
    return tl::unexpected(ErrMetadataChanged);
  }
  // One byte above the limit, so a file that grew after the size check reads as 1025 bytes instead
  // of being cut to a plausible 1024. The caller that reads db/uuid tests for that length.
  std::string out(1025, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::SystemError("read ownership repository metadata", errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Returns the whole standard output of one svn command or an error, never a partial text. Each
// command gets its own 90 seconds within the caller's context, so a call that runs several can
// take longer than that in total. Standard error is dropped, so svn's own message does not reach
// the caller.
base::Result<std::string> run_svn(const base::Context& ctx, const std::string& svn,
                                  std::vector<std::string> args) {
  auto [limited, cancel] = base::WithTimeout(ctx, kHistoryCommandLimit);
  base::Command cmd;
  cmd.path = svn;
  cmd.args = std::move(args);
  cmd.env = base::WithLocale(base::CurrentEnvironment(), "C");
  // The extra byte tells output of exactly 64 MiB, which is accepted, from output that goes beyond
  // it.
  cmd.stdout_to = base::Output::Capture(kHistoryOutputCap + 1);
  cmd.stderr_to = base::Output::Discard();
  cmd.own_process_group = true;
  base::Result<base::CommandResult> ran = cmd.run(limited);
  cancel();
  base::Error err;
  if (!ran) {
    err = ran.error();
  } else if (ran->stdout_truncated || ran->stdout_data.size() > kHistoryOutputCap) {
    err = ErrHistoryTooLarge;
  } else {
    err = ran->error();
  }
  if (err) return tl::unexpected(base::Wrapf(err, "read SVN ownership history: {}"));
  return std::move(ran->stdout_data);
}

// The whole text must be a number: "12" gives 12, while "", "12a" and a value beyond 64 bits are
// errors. A minus sign is accepted here, and parse_head refuses negative numbers itself.
base::Result<std::int64_t> parse_revision(const char* text) {
  const std::size_t n = std::strlen(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text, text + n, v);
  if (n == 0 || ec != std::errc() || end != text + n) return tl::unexpected(ErrInvalidRevision);
  return v;
}

// Expects exactly one entry with a revision and a repository UUID. A missing attribute or element
// reads as an empty string in pugixml, which the number and UUID checks then refuse.
// HistoryIdentity is left for the caller to fill.
base::Result<RepositoryRevision> parse_head(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return tl::unexpected(ErrInvalidRevision);
  const pugi::xml_node root = doc.document_element();
  std::vector<pugi::xml_node> entries;
  for (const pugi::xml_node e : root.children("entry")) entries.push_back(e);
  if (entries.size() != 1) return tl::unexpected(ErrInvalidRevision);
  base::Result<std::int64_t> number = parse_revision(entries[0].attribute("revision").value());
  if (!number || *number < 0) return tl::unexpected(ErrInvalidRevision);
  RepositoryRevision out;
  out.Number = *number;
  out.UUID = entries[0].child("repository").child("uuid").text().get();
  if (!base::ParseUuid(out.UUID)) return tl::unexpected(ErrInvalidIncarnation);
  return out;
}

struct Owners {
  const SVNPathOwners& self;

  base::Result<std::string> repository_url(const std::string& repo_id) const {
    // The id becomes a path component here and in the cache file name, so it is checked as a UUID
    // before anything is built from it.
    if (base::Result<base::Uuid> id = base::ParseUuidIdentifier(repo_id); !id) {
      return tl::unexpected(id.error());
    }
    if (!self.SVN.starts_with("/") || !self.RepositoriesRoot.starts_with("/") ||
        !self.ServiceWC.starts_with("/")) {
      return tl::unexpected(ErrPathsNotAbsolute);
    }
    return svnurl::File(self.RepositoriesRoot + "/" + repo_id);
  }

  base::Result<RepositoryRevision> head(const base::Context& ctx, const std::string& repo_id,
                                        const std::string& url) const {
    // The trailing "@" gives svn an empty peg revision, so an "@" inside the URL itself is not
    // taken for one.
    base::Result<std::string> out = run_svn(ctx, self.SVN, {"info", "--xml", "-r", "HEAD", url + "@"});
    if (!out) return tl::unexpected(out.error());
    base::Result<RepositoryRevision> rev = parse_head(*out);
    if (!rev) return rev;
    // The UUID svn reported must also be the one in the directory on disk. This catches a
    // repository that was replaced between the svn call and the look at its files.
    base::Result<std::string> identity =
        repositoryHistoryIdentity(self.RepositoriesRoot + "/" + repo_id, rev->UUID);
    if (!identity) return tl::unexpected(identity.error());
    rev->HistoryIdentity = std::move(*identity);
    return rev;
  }

  // The range and the peg revision both end at the given head, so commits that land meanwhile do
  // not enter the result. Verbose output adds the changed paths a replay needs; without it the
  // entries still carry number and author, which is enough for refresh_authors. Log messages are
  // left out by the quiet option.
  base::Result<std::vector<po::Revision>> log(const base::Context& ctx, const std::string& url,
                                              std::int64_t head, bool verbose) const {
    std::vector<std::string> args{"log", "--xml"};
    if (verbose) args.push_back("--verbose");
    args.insert(args.end(), {"--quiet", "-r", "1:" + std::to_string(head),
                             url + "@" + std::to_string(head)});
    base::Result<std::string> out = run_svn(ctx, self.SVN, std::move(args));
    if (!out) return tl::unexpected(out.error());
    return po::ParseLog(*out);
  }

  // The cached authors are read again, since revision properties change
  // without a new revision. Returns whether anything changed.
  base::Result<bool> refresh_authors(const base::Context& ctx, const std::string& url,
                                     po::Snapshot& snap) const {
    std::vector<po::Revision> revisions;
    // At revision 0 there is nothing to ask for, as the range starts at revision 1. The empty list
    // then matches the count of 0 below.
    if (snap.Revision > 0) {
      base::Result<std::vector<po::Revision>> got = log(ctx, url, snap.Revision, false);
      if (!got) return tl::unexpected(got.error());
      revisions = std::move(*got);
    }
    // The count here, together with the range and duplicate checks in the loop, proves that each
    // revision from 1 to the head occurs once. For head 3, the numbers 1, 3, 2 pass, 1, 2 fail on
    // the count, and 1, 2, 2 fail as a duplicate.
    if (snap.Revision < 0 || static_cast<std::size_t>(snap.Revision) != revisions.size()) {
      return tl::unexpected(ErrIncompleteProperties);
    }
    std::map<std::int64_t, std::string> authors;
    for (const po::Revision& r : revisions) {
      if (base::Error err = ctx.err()) return tl::unexpected(err);
      if (r.Number <= 0 || r.Number > snap.Revision || authors.contains(r.Number)) {
        return tl::unexpected(ErrInvalidProperties);
      }
      authors[r.Number] = r.Author;
    }
    bool changed = false;
    for (po::Entry& e : snap.Entries) {
      if (base::Error err = ctx.err()) return tl::unexpected(err);
      auto it = authors.find(e.CreatedRevision);
      if (it == authors.end()) return tl::unexpected(ErrOriginUnavailable);
      // Ownership follows the author of the revision that created the entry. An edited svn:author
      // therefore moves the entry to another committer, and the change is reported so that the
      // cache gets rewritten.
      if (it->second != e.FirstCommitter) {
        e.FirstCommitter = it->second;
        changed = true;
      }
      // Owners are not history. Clearing them means no value from a cache file can pass for a
      // computed owner, and this does not count as a change.
      e.OwnerRealmID.clear();
    }
    return changed;
  }

  // Takes the snapshot by value, so clearing the owners does not touch the caller's copy.
  base::Error write_cache(const std::string& path, const std::string& source,
                          po::Snapshot snap) const {
    for (po::Entry& e : snap.Entries) e.OwnerRealmID.clear();
    return atomicJSON(path, ownershipHistoryCache{std::string(kHistoryCacheSchema), source,
                                                  std::move(snap)});
  }

  // Returns the history at exactly this head, with no owners resolved. A cache that matches saves
  // the replay but still costs one log command for the authors. Once the cache has matched, a
  // failed author refresh is returned as an error and does not fall back to a replay; a failed
  // cache write fails the call too.
  base::Result<po::Snapshot> history(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& url, const RepositoryRevision& head) const {
    if (!self.CacheRoot.empty() && !self.CacheRoot.starts_with("/")) {
      return tl::unexpected(ErrCacheNotAbsolute);
    }
    const std::string cache_path =
        self.CacheRoot.empty() ? "" : self.CacheRoot + "/" + repo_id + ".history.json";
    // An empty identity means the repository has no identity to bind a cache to, so its history is
    // replayed each time and nothing is stored.
    const bool cached = !cache_path.empty() && !head.HistoryIdentity.empty();
    if (cached) {
      ownershipHistoryCache cache;
      // A missing, unreadable or differing cache is no error; it leads to a full replay that
      // overwrites it. The revision must be equal, so a cache for revision 41 is not extended to
      // 42 but rebuilt.
      if (!decodeJSONFile(cache_path, cache) && cache.schema == kHistoryCacheSchema &&
          cache.source == head.HistoryIdentity && cache.snapshot.RepositoryUUID == head.UUID &&
          cache.snapshot.Revision == head.Number) {
        base::Result<bool> changed = refresh_authors(ctx, url, cache.snapshot);
        if (!changed) return tl::unexpected(changed.error());
        if (*changed) {
          if (base::Error err = write_cache(cache_path, head.HistoryIdentity, cache.snapshot)) {
            return tl::unexpected(err);
          }
        }
        return std::move(cache.snapshot);
      }
    }
    std::vector<po::Revision> revisions;
    if (head.Number > 0) {
      base::Result<std::vector<po::Revision>> got = log(ctx, url, head.Number, true);
      if (!got) return tl::unexpected(got.error());
      revisions = std::move(*got);
    }
    base::Result<po::Snapshot> snap =
        po::Replay(ctx, repo_id + ":" + head.UUID, head.Number, revisions);
    if (!snap) return snap;
    snap->RepositoryUUID = head.UUID;
    if (cached) {
      if (base::Error err = write_cache(cache_path, head.HistoryIdentity, *snap)) {
        return tl::unexpected(err);
      }
    }
    return snap;
  }

  // The active realm record of `realm_id`; a read failure passes through.
  base::Result<realmRecord> realm(const std::string& realm_id) const {
    // Neither state nor id is compared here; both callers check schema, id and state on the record
    // they get.
    base::Result<std::string> path = realmRecordPath(self.ServiceWC, realm_id);
    if (!path) return base::Fail(path.error());
    return readRealmRecord(*path);
  }

  // Fills OwnerRealmID for each entry. The repository's own realm is the default, and a
  // committer's realm replaces it only through an active read-write grant that covers the creating
  // revision. Missing grants leave the default in place, while unreadable or contradictory records
  // fail the whole snapshot, so uncertainty is never turned into an owner. Entries are changed in
  // place, so on an error the snapshot must be dropped.
  base::Error resolve_owners(const base::Context& ctx, const std::string& repo_id,
                             const repositoryRecord& repo, const std::string& url,
                             const RepositoryRevision& head, po::Snapshot& snap) const {
    const std::string& owner = repo.owner_realm_id;
    if (!base::ParseUuidIdentifier(owner)) return ErrPathOwnerUnavailable;
    base::Result<realmRecord> owner_record = realm(owner);
    if (!owner_record || owner_record->schema != kRealmRecordSchema ||
        owner_record->realm_id != owner || owner_record->state != "active") {
      return ErrPathOwnerUnavailable;
    }
    PassportReplacementAuthority clients;
    clients.ServiceWC = self.ServiceWC;
    // Both maps live for one call, so many entries by the same committer cost one client lookup
    // and one grant lookup. An absent grant is remembered as well, as an empty optional.
    std::map<std::string, std::string> committer_realm;
    std::map<std::string, std::optional<RealmGrantRecord>> realm_grant;
    for (po::Entry& e : snap.Entries) {
      std::string committer = owner;
      // An author that is not a UUID cannot name a passport client, so the entry counts as the
      // repository owner's. A UUID without a readable client record is an error instead.
      if (base::ParseUuid(e.FirstCommitter)) {
        auto known = committer_realm.find(e.FirstCommitter);
        if (known == committer_realm.end()) {
          base::Result<passportClientIdentity> c = clients.client(e.FirstCommitter);
          if (!c) return ErrPathOwnerUnavailable;
          known = committer_realm.emplace(e.FirstCommitter, c->realm_id).first;
        }
        committer = known->second;
      }
      e.OwnerRealmID = owner;
      if (committer == owner) continue;
      auto found = realm_grant.find(committer);
      if (found == realm_grant.end()) {
        base::Result<std::optional<RealmGrantRecord>> grant = grant_of(repo_id, owner, committer);
        if (!grant) return grant.error();
        found = realm_grant.emplace(committer, std::move(*grant)).first;
      }
      if (!found->second) continue;
      const RealmGrantRecord& g = *found->second;
      if (g.state != kRealmGrantStateActive || g.access != "rw") continue;
      // Without both the cutoff and the repository UUID the grant does not say which revisions it
      // covers, and neither realm can be named as owner.
      if (!g.path_owner_cutoff_revision || g.path_owner_repository_uuid.empty()) {
        return ErrPathOwnerUnavailable;
      }
      // The grant's cutoff counts revisions of a different repository, so comparing numbers would
      // mean nothing; the repository owner keeps the path.
      if (g.path_owner_repository_uuid != head.UUID) continue;
      // A head below the cutoff cannot be the history the cutoff was taken from, although the UUID
      // agrees, so no owner is given.
      if (head.Number < *g.path_owner_cutoff_revision) return ErrPathOwnerUnavailable;
      // The cutoff itself still belongs to the repository owner. With a cutoff of 40, an entry
      // created in revision 40 stays with the owner and one created in 41 goes to the committer's
      // realm.
      if (*g.path_owner_cutoff_revision < e.CreatedRevision) e.OwnerRealmID = committer;
    }
    // The owners hold only for the head they were computed from.
    base::Result<RepositoryRevision> again = this->head(ctx, repo_id, url);
    // A second read that fails is treated like a changed head.
    if (!again || *again != head) return ErrPathOwnerUnavailable;
    return {};
  }

  // Separates "no grant" from "cannot tell". An inactive recipient realm or a missing grant file
  // gives an empty optional, and the repository owner keeps the path. A grant that is invalid, or
  // that names another repository, owner or recipient than the ones asked for, is an error.
  base::Result<std::optional<RealmGrantRecord>> grant_of(const std::string& repo_id,
                                                         const std::string& owner,
                                                         const std::string& recipient) const {
    base::Result<realmRecord> r = realm(recipient);
    if (!r) return tl::unexpected(r.error());
    if (r->schema != kRealmRecordSchema || r->realm_id != recipient) {
      return tl::unexpected(ErrPathOwnerUnavailable);
    }
    if (r->state != "active") return std::optional<RealmGrantRecord>();
    base::Result<std::string> path = realmGrantPath(self.ServiceWC, repo_id, recipient);
    if (!path) return tl::unexpected(path.error());
    RealmGrantRecord g;
    if (base::Error err = decodeJSONFile(*path, g)) {
      if (err.is(base::ErrNotExist)) return std::optional<RealmGrantRecord>();
      return tl::unexpected(err);
    }
    if (validateRealmGrantRecord(g) || g.repo_id != repo_id || g.owner_realm_id != owner ||
        g.recipient_realm_id != recipient) {
      return tl::unexpected(ErrPathOwnerUnavailable);
    }
    return std::optional<RealmGrantRecord>(std::move(g));
  }
};

}  // namespace

base::Result<std::string> repositoryHistoryIdentity(const std::string& root,
                                                    const std::string& expected_uuid) {
  // The path is checked, opened and compared by device and inode, and the metadata is then read
  // relative to that descriptor. A directory swapped in at the same path later cannot supply the
  // files for an identity that names the first one.
  struct stat before {};
  if (::lstat(root.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) {
    return tl::unexpected(ErrRootNotReal);
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0 || !same_file(before, opened)) {
    return tl::unexpected(ErrRootChanged);
  }
  const std::string physical = std::to_string(opened.st_dev) + ":" + std::to_string(opened.st_ino);
  base::Result<std::string> fs_type = read_metadata(dir.get(), "db/fs-type");
  if (!fs_type) return fs_type;
  // Other storage types give an empty identity without an error, which turns the history cache off
  // for them.
  if (base::TrimSpace(*fs_type) != "fsfs") return std::string();
  base::Result<std::string> uuid = read_metadata(dir.get(), "db/uuid");
  if (!uuid) return uuid;
  const std::vector<std::string> parts = fields(*uuid);
  // The file may hold one or two fields and the first must be the UUID svn reported. The second is
  // not compared, but it enters the digest below, so a change in it also drops the cache.
  if (uuid->size() > 1024 || parts.empty() || parts.size() > 2 || parts[0] != expected_uuid) {
    return tl::unexpected(ErrIncarnationChanged);
  }
  struct stat after {};
  // Looks at the path again after the reads, so a directory replaced while they ran is reported
  // and not hashed.
  if (::lstat(root.c_str(), &after) != 0 || !same_file(after, opened)) {
    return tl::unexpected(ErrRootChanged);
  }
  // Hashes label, "device:inode" and the raw db/uuid text, with a zero byte between them so that
  // the parts cannot run into each other. A copy put in the repository's place normally has
  // another inode and so another identity, even with the same UUID.
  std::string input(kHistoryIdentityLabel);
  input.push_back('\0');
  input += physical;
  input.push_back('\0');
  input += *uuid;
  return base::Sha256Hex(input);
}

// Touches only the repository, not the realm or grant records, so a head can be had even where
// owners cannot be resolved.
base::Result<RepositoryRevision> SVNPathOwners::Head(const base::Context& ctx,
                                                     const std::string& repo_id) const {
  const Owners owners{*this};
  base::Result<std::string> url = owners.repository_url(repo_id);
  if (!url) return tl::unexpected(url.error());
  return owners.head(ctx, repo_id, *url);
}

// The repository record is loaded first, so an inactive repository is refused before any svn
// command runs. The one head read here is passed to both history and resolve_owners; reading it
// separately for each could mix two revisions in one result.
base::Result<pathownership::Snapshot> SVNPathOwners::Snapshot(const base::Context& ctx,
                                                              const std::string& repo_id) const {
  const Owners owners{*this};
  base::Result<std::string> url = owners.repository_url(repo_id);
  if (!url) return tl::unexpected(url.error());
  ServicePublisher records;
  records.ServiceWC = ServiceWC;
  base::Result<repositoryRecord> repo = records.loadActiveRepository(repo_id);
  if (!repo) return tl::unexpected(repo.error());
  base::Result<RepositoryRevision> head = owners.head(ctx, repo_id, *url);
  if (!head) return tl::unexpected(head.error());
  base::Result<po::Snapshot> snap = owners.history(ctx, repo_id, *url, *head);
  if (!snap) return snap;
  if (base::Error err = owners.resolve_owners(ctx, repo_id, *repo, *url, *head, *snap)) {
    return tl::unexpected(err);
  }
  return snap;
}

base::Result<std::string> SVNPathOwners::PathOwner(const base::Context& ctx,
                                                   const std::string& repo_id,
                                                   const std::string& path) const {
  // The path is validated before the snapshot, which may replay the full log for this single
  // lookup.
  if (base::Error err = validateLockReleasePath(path)) return tl::unexpected(err);
  base::Result<po::Snapshot> snap = Snapshot(ctx, repo_id);
  if (!snap) return tl::unexpected(snap.error());
  for (const po::Entry& e : snap->Entries) {
    if (e.Path == path) return e.OwnerRealmID;
  }
  // A path that is not in the snapshot has no owner. It is reported as unavailable and does not
  // fall back to the repository owner.
  return tl::unexpected(ErrPathOwnerUnavailable);
}

}  // namespace torvex::repoworker
