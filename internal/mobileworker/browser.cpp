/*
 * Answers a mobile client's read requests: its repositories, manifests, directory listings, file
 * contents and drawers. The repository calls first go through readableView, which resolves the
 * client's view and refuses one without read access, and then ask Reader with the view's RepoPath.
 * Where a call needs the newest revision it asks for it once and uses that number throughout, so
 * its parts describe one state of the repository. Listings and manifests are validated before they
 * are returned, and drawer documents are also checked as they are parsed.
 */
#include "internal/mobileworker/browser.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "internal/mobileworker/errors.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/values.hpp"
#include "pkg/shout/shout.hpp"

namespace torvex::mobileworker {

namespace v1 = mobile::v1;

const base::Error errReadSizeMismatch =
    base::Error::New("mobile read size differs from repository metadata");

namespace {

constexpr std::string_view kDrawerSchema = "torvex.gui.drawers/v1";
constexpr std::size_t kMaxDrawers = 128;
constexpr std::size_t kMaxDrawerAssignments = 2048;
constexpr std::size_t kMaxDrawerIDBytes = 80;
constexpr std::size_t kMaxDrawerNameRunes = 80;

// Malformed is text that cannot be decoded; invalid is a decoded document that breaks one of the
// limits or references checked below.
const base::Error errDrawerMalformed = base::Error::New("drawer document is malformed");
const base::Error errDrawerInvalid = base::Error::New("drawer document is invalid");

struct drawerEntry {
  std::string id;
  std::string name;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("id", &drawerEntry::id), Member("name", &drawerEntry::name)};
  }
};

struct drawerDocument {
  std::string schema;
  std::vector<drawerEntry> drawers;
  // Optional so that a missing member can be told from an empty map: the first makes the document
  // invalid, the second means that nothing is assigned.
  std::optional<std::map<std::string, std::string>> repos;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &drawerDocument::schema),
                      Member("drawers", &drawerDocument::drawers),
                      Member("repos", &drawerDocument::repos)};
  }
};

bool readable(const View& view) { return view.Access == "r" || view.Access == "rw"; }

v1::Manifest newManifest(std::string_view repo_id, const View& view, std::int64_t revision) {
  v1::Manifest manifest;
  manifest.schema = std::string(v1::kManifestSchema);
  manifest.repo_id = std::string(repo_id);
  manifest.view_generation = view.Generation;
  manifest.repo_revision = revision;
  return manifest;
}

}  // namespace

// Compares ASCII ranges directly, so the locale plays no part. An id of 80 bytes passes and one of
// 81 does not; parseDrawerDocument applies the same rule to the keys of the assignments.
bool drawerIDMatches(std::string_view id) {
  return !id.empty() && id.size() <= kMaxDrawerIDBytes &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

base::Result<DrawerDocument> parseDrawerDocument(std::string_view text) {
  DrawerDocument out;
  // Empty text is a valid document without drawers or assignments, not a malformed one.
  if (text.empty()) return out;
  drawerDocument doc;
  if (v1::decodeStrict(text, doc)) return base::Fail(errDrawerMalformed);
  if (doc.schema != kDrawerSchema || !doc.repos || doc.drawers.size() > kMaxDrawers) {
    return base::Fail(errDrawerInvalid);
  }
  std::set<std::string> ids;
  for (const drawerEntry& drawer : doc.drawers) {
    // The trimmed name is used for the checks only, so a name of blanks is refused while
    // surrounding blanks do not count towards the 80 runes. The name is kept as written and
    // trimmed later in ListDrawers.
    const std::string_view name = base::TrimSpace(drawer.name);
    if (!drawerIDMatches(drawer.id) || name.empty() || v1::CountRunes(name) > kMaxDrawerNameRunes ||
        !ids.insert(drawer.id).second) {
      return base::Fail(errDrawerInvalid);
    }
    out.drawers.push_back({drawer.id, drawer.name});
  }
  if (doc.repos->size() > kMaxDrawerAssignments) return base::Fail(errDrawerInvalid);
  for (const auto& [key, id] : *doc.repos) {
    // Needs the complete set of ids from the loop above: an assignment to a drawer the document
    // does not define makes the whole document invalid.
    if (!drawerIDMatches(key) || !ids.contains(id)) return base::Fail(errDrawerInvalid);
  }
  out.repos = std::move(*doc.repos);
  return out;
}

// First revision to search for shouts: at most kShoutWindow revisions ending at head, and none the
// client already knows. With a window of 100 and head 250 the range starts at 151; known 200 moves
// it to 201, known 100 leaves it at 151. With head 30 it starts at 1.
std::int64_t shoutLogRange(std::int64_t known, std::int64_t head) {
  std::int64_t first = std::max<std::int64_t>(head - (kShoutWindow - 1), 1);
  // A known revision of zero or less, or one not below head, is ignored and the whole window is
  // used.
  if (known > 0 && known < head && known + 1 > first) first = known + 1;
  return first;
}

std::vector<v1::ShoutNotice> shoutsFromLog(const std::vector<svnLogEntry>& log) {
  std::vector<v1::ShoutNotice> shouts;
  for (const svnLogEntry& entry : log) {
    std::optional<std::string> notice = shout::Parse(entry.Message);
    // A message without a shout is skipped, and so is a notice with a line break or NUL, which is
    // dropped instead of being altered. The others keep the order of the log.
    if (!notice || v1::HasLineBreakOrNul(*notice)) continue;
    shouts.push_back({entry.Revision, std::move(*notice)});
  }
  return shouts;
}

std::vector<v1::ShoutNotice> Browser::collectShouts(const base::Context& ctx,
                                                    const std::string& repo_path,
                                                    std::int64_t known, std::int64_t head) const {
  const auto* logger = dynamic_cast<const revisionLogger*>(Reader.get());
  // Shouts are an extra: a reader without a log, an empty repository or a client already at head
  // gives none. A failing log is treated alike below, so it cannot make a refresh fail.
  if (logger == nullptr || head <= 0 || known >= head) return {};
  base::Result<std::vector<svnLogEntry>> log =
      logger->Log(ctx, repo_path, shoutLogRange(known, head), head);
  if (!log) return {};
  return shoutsFromLog(*log);
}

base::Result<View> Browser::readableView(const base::Context& ctx, std::string_view client_id,
                                         std::string_view repo_id) const {
  base::Result<View> view = Authority->Resolve(ctx, client_id, repo_id);
  if (!view) return view;
  // An error from Resolve is passed on as it is; a view that resolves but has an access other than
  // "r" or "rw" becomes ErrAccessDenied.
  if (!readable(*view)) return base::Fail(ErrAccessDenied);
  return view;
}

base::Result<v1::ListRepositoriesResult> Browser::ListRepositories(
    const base::Context& ctx, std::string_view client_id) const {
  base::Result<Projection> projection = Authority->List(ctx, client_id);
  if (!projection) return base::Fail(projection.error());
  v1::ListRepositoriesResult result;
  result.view_generation = projection->Generation;
  result.realm_id = projection->RealmID;
  result.realm_alias = projection->RealmAlias;
  result.server_display_name = projection->ServerDisplayName;
  result.leading_color = projection->LeadingColor;
  // A zero time leaves generated_at unset instead of sending a meaningless date.
  if (!projection->GeneratedAt.is_zero()) result.generated_at = projection->GeneratedAt;
  std::vector<v1::RepositorySummary> repositories;
  // Grants are copied without filtering by access, so a repository can be listed here although
  // readableView would refuse to read it.
  for (const RepositoryGrant& grant : projection->Repositories) {
    repositories.push_back(
        {grant.RepoID, grant.DisplayName, grant.Access, grant.State, grant.Purpose});
  }
  result.repositories = std::move(repositories);
  if (base::Error err = result.Validate()) return base::Fail(err);
  return result;
}

base::Result<v1::RefreshManifestResult> Browser::RefreshManifest(
    const base::Context& ctx, std::string_view client_id, std::string_view repo_id,
    std::int64_t known_view_generation, std::int64_t known_repo_revision) const {
  base::Result<View> view = readableView(ctx, client_id, repo_id);
  if (!view) return base::Fail(view.error());
  base::Result<std::int64_t> head = Reader->Youngest(ctx, view->RepoPath);
  if (!head) return base::Fail(head.error());
  v1::RefreshManifestResult result;
  // Both numbers must match. If only the view generation changed, with the client at revision 40
  // and head at 40, a new manifest is still sent; it then carries no shouts, since nothing lies
  // after 40.
  if (known_view_generation == view->Generation && known_repo_revision == *head) {
    result.not_modified = true;
    return result;
  }
  v1::Manifest manifest = newManifest(repo_id, *view, *head);
  manifest.shouts = collectShouts(ctx, view->RepoPath, known_repo_revision, *head);
  if (base::Error err = manifest.Validate()) return base::Fail(err);
  result.manifest = std::move(manifest);
  return result;
}

base::Result<v1::Manifest> Browser::ListDirectory(const base::Context& ctx,
                                                  std::string_view client_id,
                                                  std::string_view repo_id, std::string_view path,
                                                  std::int64_t revision) const {
  base::Result<View> view = readableView(ctx, client_id, repo_id);
  if (!view) return base::Fail(view.error());
  // Zero or less asks for the newest revision. It is settled here once, so that Stat, the listing
  // and the manifest all refer to the same one.
  if (revision <= 0) {
    base::Result<std::int64_t> head = Reader->Youngest(ctx, view->RepoPath);
    if (!head) return base::Fail(head.error());
    revision = *head;
  }
  const std::string dir(trimSlashes(path));
  // The root has an empty path after trimming and goes straight to the listing without a Stat.
  if (!dir.empty()) {
    base::Result<StatResult> stat = Reader->Stat(ctx, view->RepoPath, dir, revision);
    if (!stat) return base::Fail(stat.error());
    // A missing path and a path that is a file get the same error.
    if (!stat->Found || stat->Kind != "directory") return base::Fail(ErrNotDirectory);
  }
  base::Result<std::vector<v1::ManifestEntry>> listed =
      Reader->ListImmediate(ctx, view->RepoPath, revision, dir);
  if (!listed) return base::Fail(listed.error());
  // Counts what the repository returned, before unlistable names are dropped, so a directory over
  // the limit is refused even if the remaining entries would fit.
  if (listed->size() > kMaxDirectoryEntries) return base::Fail(ErrDirectoryTooLarge);
  v1::Manifest manifest = newManifest(repo_id, *view, revision);
  for (v1::ManifestEntry& entry : *listed) {
    // A name svn takes but the protocol cannot carry (a backslash, say)
    // must not make the whole directory unlistable.
    if (v1::validateRelPath("path", entry.path, false)) continue;
    manifest.entries.push_back(std::move(entry));
  }
  if (base::Error err = manifest.Validate()) return base::Fail(err);
  return manifest;
}

base::Result<v1::ReadObjectResult> Browser::ReadObject(const base::Context& ctx,
                                                       std::string_view client_id,
                                                       std::string_view repo_id,
                                                       std::string_view path,
                                                       const ReadDestination& destination) const {
  base::Result<View> view = readableView(ctx, client_id, repo_id);
  if (!view) return base::Fail(view.error());
  base::Result<std::int64_t> head = Reader->Youngest(ctx, view->RepoPath);
  if (!head) return base::Fail(head.error());
  const std::string file(path);
  base::Result<std::int64_t> size = Reader->FileSize(ctx, view->RepoPath, file, *head);
  if (!size) return base::Fail(size.error());
  // A limit of zero means no limit and a negative one refuses every read. With a limit of 100, a
  // file of 100 bytes passes and one of 101 fails, before any content is fetched.
  if (*size < 0 || MaxReadBytes < 0 || (MaxReadBytes > 0 && MaxReadBytes < *size)) {
    return base::Fail(ErrReadLimit);
  }
  if (destination.spool != nullptr) {
    // Space for the full size is reserved before Cat starts, so a refused reservation leaves the
    // sink untouched.
    if (base::Error err = destination.spool->reserve(ctx, *size)) return base::Fail(err);
  }
  readBoundWriter bound(destination.sink, *size);
  base::Result<CatResult> cat = Reader->Cat(ctx, view->RepoPath, file, *head, bound.sink());
  // The writer's own error comes first, because a Cat that fails after its sink did would
  // otherwise hide the cause.
  if (bound.err()) return base::Fail(bound.err());
  if (!cat) return base::Fail(cat.error());
  // The size from the metadata, the bytes Cat reports and the bytes passed on must all agree,
  // which also catches a short read. Content may have reached the sink by then, so a caller must
  // not take it as complete on an error.
  if (cat->Bytes != *size || bound.written() != *size) return base::Fail(errReadSizeMismatch);
  v1::ReadObjectResult result;
  result.path = file;
  result.size = *size;
  result.sha256 = cat->Sha256;
  return result;
}

base::Result<v1::ListDrawersResult> Browser::ListDrawers(const base::Context& ctx,
                                                         std::string_view client_id) const {
  if (!Drawers) return base::Fail(ErrDrawersUnavailable);
  base::Result<Projection> projection = Authority->List(ctx, client_id);
  if (!projection) return base::Fail(projection.error());
  // Drawers are stored per realm, so the client's projection is needed first to learn which realm
  // to read.
  base::Result<guiblob::State> blob = Drawers->Read(ctx, projection->RealmID);
  if (!blob) return base::Fail(blob.error());
  base::Result<DrawerDocument> doc = parseDrawerDocument(blob->data);
  if (!doc) return base::Fail(doc.error());
  v1::ListDrawersResult result;
  result.version = blob->version;
  for (const v1::DrawerSummary& drawer : doc->drawers) {
    // Names are trimmed here, after parsing has made sure that something remains.
    result.drawers.push_back({drawer.id, std::string(base::TrimSpace(drawer.name))});
  }
  result.assignments = std::move(doc->repos);
  if (base::Error err = result.Validate()) {
    return base::Fail(base::Wrapf(err, "drawer projection: {}"));
  }
  return result;
}

}  // namespace torvex::mobileworker
