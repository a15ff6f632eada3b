/*
 * Takes a packed folder from a client and commits its new and changed files below one parent path.
 * The request passes access and path checks, then admission; one already committed is answered
 * from its ledger record without reading the input. Otherwise the pack is spooled, verified and
 * unpacked, and its files are compared with the repository at one fixed head revision. The ledger
 * is written before and after the commit, so it shows how far the request came.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>

#include "base/quote.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/tree_pack.hpp"

namespace torvex::mobileworker {

namespace v1 = mobile::v1;

namespace {

// Cat needs a sink, but the comparison uses only the hash it returns.
base::Error Discard(std::string_view) { return {}; }

std::string JoinRepoPath(std::string_view parent, std::string_view rel) {
  return parent.empty() ? std::string(rel) : std::string(parent) + "/" + std::string(rel);
}

}  // namespace

base::Result<v1::UploadTreeResult> Appender::UploadTree(const base::Context& ctx,
                                                        std::string_view client_id,
                                                        std::string_view request_id,
                                                        const base::ByteSource& in,
                                                        const v1::UploadTreePayload& p) const {
  base::Result<View> view = Authority->Resolve(ctx, client_id, p.repo_id);
  if (!view) return base::Fail(view.error());
  if (view->Access != "rw") return base::Fail(ErrAccessDenied);
  if (p.automatic && view->SharedWrite) return base::Fail(ErrAutomaticShared);
  const std::string parent(trimSlashes(p.parent_path));
  if (!underMobileUploads(parent)) {
    return base::Fail(base::Error::New("parent_path must be under mobile-uploads/"));
  }
  const std::string& repo = view->RepoPath;

  Record intent;
  intent.operation = "UPLOAD_TREE";
  intent.repo_id = p.repo_id;
  intent.path = parent;
  intent.payload_hash = p.sha256;
  // A count out of range is refused below, before the input is read.
  intent.file_count = static_cast<int>(std::clamp<std::int64_t>(p.file_count, -1, INT_MAX));
  intent.size = p.size;
  base::Result<Admitted> admitted = admit(ctx, client_id, request_id, repo, intent);
  if (!admitted) return base::Fail(admitted.error());
  const base::Context& op_ctx = admitted->ctx;
  if (admitted->earlier && admitted->earlier->state == kStateCommitted) {
    return v1::UploadTreeResult{p.file_count, p.size, admitted->earlier->revision};
  }
  if (p.size < 0 || p.size > kMaxTreePackBytes || p.file_count < 1 ||
      p.file_count > static_cast<std::int64_t>(kMaxTreeFiles)) {
    return base::Fail(errUploadLimit);
  }

  base::Result<Spooled> spooled = spool(spoolDir(), in, p.size);
  if (!spooled) return base::Fail(spooled.error());
  if (spooled->sha256 != p.sha256 || spooled->bytes != p.size) {
    return base::Fail(errTreePayloadCorrupt);
  }
  base::Result<UnpackedTree> tree = unpackTreePack(spooled->file.path());
  if (!tree) return base::Fail(tree.error());
  const auto extracted = static_cast<std::int64_t>(tree->files.size());
  // Skipped and directory entries are not in the extracted count, so the client must leave them
  // out of file_count too.
  if (extracted != p.file_count) return base::Fail(errTreeIncomplete);

  // Each lookup below and each BaseRevision uses this one head, so the plan describes a single
  // state even if others commit meanwhile.
  base::Result<std::int64_t> head = Reader->Youngest(op_ctx, repo);
  if (!head) return base::Fail(head.error());
  base::Result<StatResult> parent_node = Reader->Stat(op_ctx, repo, parent, *head);
  if (!parent_node) return base::Fail(parent_node.error());
  if (parent_node->Found && parent_node->Kind != "directory") {
    return base::Fail(base::Error::New("parent path is not a directory"));
  }

  // One listing of the parent answers what each file finds; without one,
  // each file is looked up on its own.
  std::optional<std::map<std::string, std::string>> listing;
  // A failed listing is not an error; the lookups fall back to Stat. A parent that does not exist
  // gets an empty listing, so each file counts as new without a further call.
  if (parent_node->Found) {
    if (const auto* lister = dynamic_cast<const TreeLister*>(Reader.get())) {
      base::Result<std::map<std::string, std::string>> nodes =
          lister->ListTree(op_ctx, repo, parent, *head);
      if (nodes) listing = std::move(*nodes);
    }
  } else {
    listing.emplace();
  }
  const auto stat = [&](const std::string& path) -> base::Result<StatResult> {
    if (!listing) return Reader->Stat(op_ctx, repo, path, *head);
    const auto it = listing->find(path);
    if (it == listing->end()) return StatResult{};
    return StatResult{it->second, true};
  };

  std::vector<TreeFile> changed;
  std::int64_t replaced = 0;
  for (TreeFile& file : tree->files) {
    file.BaseRevision = *head;
    const std::string repo_path = JoinRepoPath(parent, file.RelPath);
    base::Result<StatResult> node = stat(repo_path);
    if (!node) return base::Fail(node.error());
    if (!node->Found) {
      changed.push_back(file);
      continue;
    }
    if (node->Kind != "file") {
      return base::Fail(base::Errorf("path {} is not a file", base::quote(repo_path)));
    }
    base::Result<std::int64_t> existing = Reader->FileSize(op_ctx, repo, repo_path, *head);
    if (!existing) return base::Fail(existing.error());
    struct stat st {};
    if (::stat(file.SpoolPath.c_str(), &st) != 0) {
      return base::Fail(base::SystemError("stat " + file.SpoolPath, errno));
    }
    // The old content is read only when the sizes agree. "old1" and "new1" both have 4 bytes, so
    // the hash decides; a match leaves the file out of the commit.
    if (*existing == st.st_size) {
      base::Result<CatResult> old = Reader->Cat(op_ctx, repo, repo_path, *head, Discard);
      if (!old) return base::Fail(old.error());
      if (old->Sha256 == file.Sha) continue;
    }
    // The old sizes of the files to be replaced share one budget of kMaxCommitBytes. Since
    // `replaced` stays within it, the subtraction cannot go negative.
    if (*existing < 0 || *existing > kMaxCommitBytes - replaced) return base::Fail(errUploadLimit);
    replaced += *existing;
    file.Replace = true;
    changed.push_back(file);
  }

  Record record = intent;
  record.request_id = std::string(request_id);
  record.client_id = std::string(client_id);
  record.state = std::string(kStateCommitting);
  record.before_revision = *head;
  record.recovery_fenced = hasRecoveryFence(*Committer);
  record.no_changes = changed.empty();
  // Stored before the commit: if this write fails, CommitTree is not called, and if the commit
  // fails, this method leaves the record as committing, with the base revision in it.
  if (base::Error err = Ledger.Put(record)) return base::Fail(err);

  // `changed` may be empty; CommitTree is still called and gives the revision to answer with. The
  // spool paths in it stay valid because `tree` lives until the return.
  base::Result<std::int64_t> revision = Committer->CommitTree(
      op_ctx, repo, parent, changed, std::string(request_id), p.automatic);
  if (!revision) return base::Fail(revision.error());
  record.state = std::string(kStateCommitted);
  record.revision = *revision;
  record.final_path = parent;
  if (base::Error err = Ledger.Put(record)) return base::Fail(err);
  return v1::UploadTreeResult{extracted, spooled->bytes, *revision};
}

}  // namespace torvex::mobileworker
