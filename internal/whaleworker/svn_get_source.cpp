/*
 * Finds a published large file in a Subversion repository and fetches its content by running
 * svnlook. Discover goes from a snapshot revision to the revision that published the path and
 * builds its identity; Quote checks a given identity against a revision; Materialize runs Quote
 * and then writes the content to a file. Generation and digest are read from revision properties,
 * the size from the file itself. Nothing is kept between calls.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/get_source.hpp"
#include "internal/whaleworker/svn_publisher.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

const base::Error ErrSourceIncomplete = base::Error::New("Vadir SVN GET source is incomplete");

}  // namespace

// Answers the tool's output untrimmed, so callers strip the newline before they compare or parse.
base::Result<std::string> SVNGetSource::look(const base::Context& ctx,
                                             const std::vector<std::string>& args) const {
  base::Result<std::string> out = RunTool(ctx, SVNLook, args, base::CurrentEnvironment());
  if (!out) return base::Fail(base::Wrapf(out.error(), "svnlook Vadir metadata: {}"));
  return out;
}

base::Error SVNGetSource::ready(const std::string& repository_path, std::int64_t revision) const {
  // Revision 0 of a Subversion repository is empty, so the first revision that can hold a file is
  // 1.
  if (!base::IsAbsolute(SVNLook) || !base::IsAbsolute(repository_path) || revision < 1) {
    return ErrSourceIncomplete;
  }
  return {};
}

base::Result<std::pair<v1::Identity, std::int64_t>> SVNGetSource::Discover(
    const base::Context& ctx, const std::string& repo, const std::string& repo_id,
    const std::string& logical_path, std::int64_t snapshot) const {
  if (base::Error err = ready(repo, snapshot)) return base::Fail(err);
  if (!base::IsCanonicalUuid(repo_id)) {
    return base::Fail(base::Error::New("logical_repo_id must be a canonical UUID"));
  }
  if (base::Error err = v1::ValidateLogicalPath(logical_path)) return base::Fail(err);
  const std::string storage = StoragePath(logical_path);
  const std::string snap = std::to_string(snapshot);
  // The history runs backwards from the snapshot, so one entry is the latest change to the path at
  // or before it: with snapshot 20 and a file last changed in 12, the answer is 12.
  base::Result<std::string> history =
      look(ctx, {"history", "--limit", "1", "-r", snap, repo, storage});
  if (!history) return base::Fail(history.error());
  std::int64_t published = 0;
  for (std::string_view rest = *history; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::vector<std::string> words = Words(rest.substr(0, nl));
    // A last line without a newline leaves rest empty and so ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::int64_t n = 0;
    // svnlook prints a heading and a row of dashes before the entries. Their first words are not
    // numbers, so the first row that passes is the newest revision.
    if (words.size() >= 2 && ParseDecimal(words[0], n) && n > 0) {
      published = n;
      break;
    }
  }
  if (published == 0) return base::Fail(base::Error::New("Vadir path has no discoverable revision"));
  // The properties belong to the publishing revision, not to the snapshot. In the example they are
  // read from 12, as revision 20 may be a commit to some other path.
  const std::string pub = std::to_string(published);
  base::Result<std::string> gen =
      look(ctx, {"propget", "--revprop", "-r", pub, repo, std::string(kGenerationProp)});
  if (!gen) return base::Fail(gen.error());
  base::Result<std::string> sha =
      look(ctx, {"propget", "--revprop", "-r", pub, repo, std::string(kSHA256Prop)});
  if (!sha) return base::Fail(sha.error());
  // Reading the size at the snapshot gives the same number as at the published revision, since the
  // path did not change in between.
  base::Result<std::string> size = look(ctx, {"filesize", "-r", snap, repo, storage});
  if (!size) return base::Fail(size.error());
  std::int64_t bytes = 0;
  if (!ParseDecimal(base::TrimSpace(*size), bytes)) {
    return base::Fail(base::Error::New("Vadir discovered size is invalid"));
  }
  v1::Identity identity{repo_id, logical_path, std::string(base::TrimSpace(*gen)), bytes,
                        std::string(base::TrimSpace(*sha))};
  // Revision properties are free text, so a malformed generation or digest is caught here, before
  // the identity reaches a caller.
  if (base::Error err = v1::ValidateIdentity(identity)) return base::Fail(err);
  return std::pair{identity, published};
}

// Compares recorded values only: the content is not read or hashed here.
base::Error SVNGetSource::Quote(const base::Context& ctx, const std::string& repo,
                                std::int64_t revision, const v1::Identity& identity) const {
  if (base::Error err = ready(repo, revision)) return err;
  if (base::Error err = v1::ValidateIdentity(identity)) return err;
  const std::string rev = std::to_string(revision);
  base::Result<std::string> gen =
      look(ctx, {"propget", "--revprop", "-r", rev, repo, std::string(kGenerationProp)});
  // A failed lookup and a different value get the same answer, so the caller does not learn which
  // it was; the digest check below does likewise, while a failed size lookup is passed on as it
  // is.
  if (!gen || base::TrimSpace(*gen) != identity.generation_id) {
    return base::Error::New("Vadir generation does not match revision");
  }
  base::Result<std::string> sha =
      look(ctx, {"propget", "--revprop", "-r", rev, repo, std::string(kSHA256Prop)});
  if (!sha || base::TrimSpace(*sha) != identity.sha256) return ErrDigestMismatch;
  base::Result<std::string> size =
      look(ctx, {"filesize", "-r", rev, repo, StoragePath(identity.logical_path)});
  if (!size) return size.error();
  std::int64_t bytes = 0;
  if (!ParseDecimal(base::TrimSpace(*size), bytes) || bytes != identity.expected_size) {
    return base::Error::New("Vadir size does not match revision");
  }
  return {};
}

base::Error SVNGetSource::Materialize(const base::Context& ctx, const std::string& repo,
                                      std::int64_t revision, const std::string& destination,
                                      const v1::Identity& identity) const {
  // Has to come before the open below, which truncates: an identity that does not match leaves the
  // destination as it was.
  if (base::Error err = Quote(ctx, repo, revision, identity)) return err;
  // Without O_CREAT the file must already exist, and O_NOFOLLOW refuses a symbolic link as the
  // last part of the path.
  base::Result<base::Fd> out = base::OpenFile(destination, O_WRONLY | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out) return out.error();
  base::Command cmd;
  cmd.path = SVNLook;
  cmd.args = {"cat", "-r", std::to_string(revision), repo, StoragePath(identity.logical_path)};
  cmd.env = base::CurrentEnvironment();
  // The tool writes straight into the file, so the content never has to fit in this process's
  // memory. Only its messages are captured, up to 1 MiB.
  cmd.stdout_to = base::Output::ToFd(out->get());
  cmd.stderr_to = base::Output::Capture(1 << 20);
  base::Result<base::CommandResult> result = cmd.run(ctx);
  // A run fails either without a result or with one that carries an error; only the second has
  // messages to quote.
  base::Error failure = result ? result->error() : result.error();
  if (failure) {
    std::string stderr_text = result ? std::string(base::TrimSpace(result->stderr_data)) : "";
    // The numbered places put the tool's message before the underlying error.
    return base::Wrapf(failure, "svnlook cat Vadir: {1}: {0}", stderr_text);
  }
  base::Error sync_err;
  // Success is answered only once the content has been flushed to storage. The close runs even
  // when the flush failed, and either error reaches the caller.
  if (::fsync(out->get()) != 0) sync_err = base::SystemError("fsync " + destination, errno);
  return base::Error::Join({sync_err, out->close()});
}

}  // namespace torvex::whaleworker
