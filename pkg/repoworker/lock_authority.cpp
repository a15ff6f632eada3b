/*
 * Finds out who holds the lock on a repository path, and releases it, by running svnadmin and
 * parsing its text. A query checks its arguments, derives the repository directory from root and
 * id, runs `lslocks` through a replaceable runner, and reduces the lock found to token, owner and
 * the realm named in its comment. The repository-wide lookup lists once and answers paths from
 * that snapshot, or falls back to one query per path when the listing fails. A release passes the
 * expected holder and token on to `unlock`.
 */
#include "pkg/repoworker/lock_authority.hpp"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/passport/metadata.hpp"
#include "pkg/repoworker/lock_release_path.hpp"

namespace torvex::repoworker {
namespace {

// One lock's listing is a few hundred bytes plus its comment; anything
// larger than this is no answer to a question about one path.
constexpr std::size_t kOutputCap = 16 << 20;
// Standard error serves only as the text of a failure, so it gets a much smaller cap than the
// listing.
constexpr std::size_t kStderrCap = 64 << 10;
constexpr auto kWaitDelay = std::chrono::seconds(1);
// Counts from 0 to 1024 are accepted. The bound also keeps the later index arithmetic on the count
// far from overflow.
constexpr std::int64_t kMaxCommentLines = 1024;

const base::Error ErrPathsNotAbsolute = base::Error::New("lock authority paths must be absolute");
const base::Error ErrCommentHeader = base::Error::New("svnadmin lock comment header is invalid");
const base::Error ErrCommentCount =
    base::Error::New("svnadmin lock comment line count is invalid");

// ParseLocks matches the labels as literal text. A translated listing would have no line it knows
// and would be refused as an incomplete lock.
std::vector<std::string> LockAuthorityEnvironment() {
  // The labels stay English whatever locale the service inherited.
  return base::WithLocale(base::CurrentEnvironment(), "C.UTF-8");
}

// The repository directory an svnadmin call works on.
std::string WorkingDirectory(const std::vector<std::string>& args) {
  // The directory's position depends on the call: third after "unlock" and "--", second after
  // "lslocks". For example {"lslocks", "/r/id", "/a"} gives "/r/id". Any other shape gives an
  // empty string, so a changed argument order has to be matched here.
  if (args.size() >= 3 && args[0] == "unlock" && args[1] == "--" && base::IsAbsolute(args[2])) {
    return args[2];
  }
  if (args.size() >= 2 && args[0] == "lslocks" && base::IsAbsolute(args[1])) return args[1];
  return {};
}

// The lines of `text`: each ends at a line feed; a rest without one is a
// last line too.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line, but empty lines inside are kept: "a\n" gives one line
  // and "a\n\nb" gives three. The comment line count depends on this.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The runner used when none is set. It returns standard output only if the command ran, succeeded
// and stayed within the output cap.
base::Result<std::string> runLockAuthorityCommand(const base::Context& ctx,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = LockAuthorityEnvironment();
  cmd.dir = WorkingDirectory(args);
  cmd.stdout_to = base::Output::Capture(kOutputCap);
  cmd.stderr_to = base::Output::Capture(kStderrCap);
  cmd.wait_delay = kWaitDelay;
  base::Result<base::CommandResult> result = cmd.run(ctx);
  if (!result) return base::Fail(result.error());
  if (base::Error err = result->error()) {
    return base::Fail(base::Wrapf(err, "{}: {}", base::StderrTail(result->stderr_data)));
  }
  // A cut listing could lack locks or end inside one, so it is refused rather than parsed as if
  // complete.
  if (result->stdout_truncated) {
    return base::Fail(base::Error::New("svnadmin output exceeds its limit"));
  }
  // stdout_data is a member and not a local variable, so without the explicit move the whole
  // output would be copied.
  return std::move(result->stdout_data);
}

// Reads the number from a header such as "Comment (2 lines):", where the inner text "2 lines"
// splits into two words and gives 2. "line" and "lines" are both accepted with any number.
base::Result<std::int64_t> parseSVNAdminCommentLineCount(std::string_view header) {
  constexpr std::string_view kOpen = "Comment (";
  constexpr std::string_view kClose = "):";
  // The length check guarantees that the subtraction below cannot wrap. "Comment ():" passes here
  // with empty inner text and is refused by the word count.
  if (!header.starts_with(kOpen) || !header.ends_with(kClose) ||
      header.size() < kOpen.size() + kClose.size()) {
    return base::Fail(ErrCommentHeader);
  }
  std::string_view inner = header.substr(kOpen.size(), header.size() - kOpen.size() - kClose.size());
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size() && base::IsSpaceRune(static_cast<unsigned char>(inner[i]))) ++i;
    std::size_t start = i;
    while (i < inner.size() && !base::IsSpaceRune(static_cast<unsigned char>(inner[i]))) ++i;
    if (i > start) words.push_back(inner.substr(start, i - start));
  }
  if (words.size() != 2 || (words[1] != "line" && words[1] != "lines")) {
    return base::Fail(ErrCommentHeader);
  }
  std::string_view number = words[0];
  // from_chars takes no plus sign, so one is removed first: "+3" reads as 3, while "++3" still
  // fails.
  if (number.starts_with('+')) number.remove_prefix(1);
  std::int64_t count = -1;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
  // from_chars stops at the first character that is no digit, so the end position has to be
  // checked: "3x" would otherwise read as 3. Overflow is reported through `ec`.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || count < 0 ||
      count > kMaxCommentLines) {
    return base::Fail(ErrCommentCount);
  }
  return count;
}

namespace {

// The locks of `output`; with `one`, a second lock is refused as soon as it
// begins.
base::Result<std::vector<svnAdminLock>> ParseLocks(std::string_view output, bool one) {
  std::string text;
  text.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Turns CR LF into LF, so labels and comment lines carry no trailing CR. A lone CR stays in
    // the text.
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  std::vector<svnAdminLock> locks;
  // Blank output means no locks and is not an error; any other text has to yield at least one
  // complete lock.
  if (base::IsBlank(text)) return locks;

  svnAdminLock lock;
  bool have_path = false;
  // Closes the lock being built. Path, token and owner are required, while a comment is optional.
  auto finish = [&]() -> base::Error {
    if (lock.Path.empty() || lock.Token.empty() || lock.Owner.empty()) {
      return base::Error::New("svnadmin returned an incomplete lock");
    }
    if (base::Error err = validateObservedLockID(lock.Token)) return err;
    locks.push_back(std::move(lock));
    // Starts afresh, because a moved-from lock has unspecified content and a field missing from
    // the next lock must not be filled from this one.
    lock = svnAdminLock{};
    return {};
  };
  const std::vector<std::string_view> lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("Path: ")) {
      // A lock has no end marker, so the next "Path: " line closes the one before it. The first
      // such line has nothing to close.
      if (have_path) {
        if (one) return base::Fail(base::Error::New("svnadmin returned more than one lock"));
        if (base::Error err = finish()) return base::Fail(err);
      }
      have_path = true;
      lock.Path = std::string(base::TrimSpace(line.substr(6)));
    } else if (line.starts_with("UUID Token: ")) {
      lock.Token = std::string(base::TrimSpace(line.substr(12)));
    } else if (line.starts_with("Owner: ")) {
      lock.Owner = std::string(base::TrimSpace(line.substr(7)));
    } else if (line.starts_with("Comment (")) {
      // The header's count decides which lines belong to the comment. A comment line that reads
      // "Path: /x" is therefore taken as text and cannot begin a lock.
      base::Result<std::int64_t> count = parseSVNAdminCommentLineCount(line);
      if (!count) return base::Fail(count.error());
      const std::size_t n = static_cast<std::size_t>(*count);
      // The last comment line has index i + n, which has to exist. With 6 lines and the header at
      // index 4, n = 1 fits and n = 2 is truncated.
      if (i + n >= lines.size()) {
        return base::Fail(base::Error::New("svnadmin lock comment is truncated"));
      }
      lock.Comment.clear();
      for (std::size_t k = 1; k <= n; ++k) {
        // Line feeds go between the lines only, so the comment ends without one.
        if (k > 1) lock.Comment += '\n';
        lock.Comment += lines[i + k];
      }
      // Skips the comment's lines; the loop's own increment then moves on to the line after them.
      i += n;
    }
  }
  // No "Path: " line follows the last lock, so it is closed here. Text without any known label
  // also ends here, as an incomplete lock.
  if (base::Error err = finish()) return base::Fail(err);
  return locks;
}

// The lock found for `path` ("/" and the repository-relative path), as the
// lock authority accepts it.
base::Error CheckFoundLock(const svnAdminLock& lock, const std::string& path) {
  // The comparison is exact, so a lock on something below the path asked about is refused and not
  // reported as the path's own.
  if (lock.Path != path) {
    return base::Error::New("lock authority returned a different repository path");
  }
  if (!base::ParseUuid(lock.Owner)) {
    return base::Error::New("lock authority returned a non-client owner");
  }
  return {};
}

// HolderRealmID stays empty when the comment is no passport or names no realm. A realm that is
// named but is no UUID fails the whole observation.
base::Result<std::optional<LockReleaseObservation>> Observation(const svnAdminLock& lock) {
  LockReleaseObservation seen{lock.Token, lock.Owner, ""};
  auto [meta, is_passport] = passport::ParseComment(lock.Comment);
  if (is_passport && !meta.realm_id.empty()) {
    if (!base::ParseUuid(meta.realm_id)) {
      return base::Fail(base::Error::New("lock authority returned invalid passport realm"));
    }
    seen.HolderRealmID = meta.realm_id;
  }
  return std::optional<LockReleaseObservation>(std::move(seen));
}

}  // namespace

base::Result<std::vector<svnAdminLock>> parseSVNAdminLocks(std::string_view output) {
  return ParseLocks(output, false);
}

base::Result<std::optional<svnAdminLock>> parseSVNAdminLock(std::string_view output) {
  base::Result<std::vector<svnAdminLock>> locks = ParseLocks(output, true);
  if (!locks) return base::Fail(locks.error());
  if (locks->empty()) return std::optional<svnAdminLock>();
  return std::optional<svnAdminLock>(std::move(locks->front()));
}

// Runs nothing yet: each call of the lookup makes its own InspectLock query and sees the lock as
// it is then. The lookup holds `this` as a plain pointer, so it must not outlive the authority;
// context and repository id are copied.
base::Result<RepositoryLockLookup> LockReleaseAuthority::InspectRepositoryLocks(
    const base::Context& ctx, const std::string& repo_id) const {
  return RepositoryLockLookup([this, ctx, repo_id](const std::string& path) {
    return InspectLock(ctx, repo_id, path);
  });
}

LockAuthorityRunner SVNAdminLockAuthority::runner() const {
  return Run ? Run : LockAuthorityRunner(runLockAuthorityCommand);
}

// Works on the text of the paths alone and does not check that the directory exists.
base::Result<std::string> SVNAdminLockAuthority::repositoryDir(const std::string& repo_id) const {
  if (!base::IsAbsolute(SVNAdmin) || !base::IsAbsolute(RepositoriesRoot)) {
    return base::Fail(ErrPathsNotAbsolute);
  }
  if (!base::ParseUuid(repo_id)) {
    return base::Fail(base::Error::New("lock authority repository ID must be UUID"));
  }
  const std::string root = base::CleanPath(RepositoriesRoot);
  const std::string dir = base::JoinPath(root, repo_id);
  // A root of "/" is its own prefix; adding a slash would give "//", which the joined path does
  // not start with.
  const std::string prefix = root == "/" ? root : root + "/";
  // What follows the root has to be the id unchanged. An id that parses as a UUID but is altered
  // by joining is refused.
  if (!dir.starts_with(prefix) || dir.substr(prefix.size()) != repo_id) {
    return base::Fail(base::Error::New("lock authority repository path escapes root"));
  }
  return dir;
}

// Returns the repository directory, not the joined path; `path` is only validated, so that both
// are checked before a command runs.
base::Result<std::string> SVNAdminLockAuthority::repositoryPath(const std::string& repo_id,
                                                                const std::string& path) const {
  base::Result<std::string> dir = repositoryDir(repo_id);
  if (!dir) return dir;
  if (base::Error err = validateLockReleasePath(path)) return base::Fail(err);
  return dir;
}

base::Result<std::optional<svnAdminLock>> SVNAdminLockAuthority::inspectSVNLock(
    const base::Context& ctx, const std::string& repo_id, const std::string& path) const {
  base::Result<std::string> dir = repositoryPath(repo_id, path);
  if (!dir) return base::Fail(dir.error());
  base::Result<std::string> out = runner()(ctx, SVNAdmin, {"lslocks", *dir, "/" + path});
  if (!out) return base::Fail(base::Wrapf(out.error(), "inspect repository lock: {}"));
  base::Result<std::optional<svnAdminLock>> lock = parseSVNAdminLock(*out);
  // Passes on a parse error and the absence of a lock alike, so the double dereference below has a
  // value.
  if (!lock || !*lock) return lock;
  if (base::Error err = CheckFoundLock(**lock, "/" + path)) return base::Fail(err);
  return lock;
}

base::Result<std::optional<LockReleaseObservation>> SVNAdminLockAuthority::InspectLock(
    const base::Context& ctx, const std::string& repo_id, const std::string& path) const {
  base::Result<std::optional<svnAdminLock>> lock = inspectSVNLock(ctx, repo_id, path);
  if (!lock) return base::Fail(lock.error());
  if (!*lock) return std::optional<LockReleaseObservation>();
  return Observation(**lock);
}

base::Result<RepositoryLockLookup> SVNAdminLockAuthority::InspectRepositoryLocks(
    const base::Context& ctx, const std::string& repo_id) const {
  base::Result<std::string> dir = repositoryDir(repo_id);
  if (!dir) return base::Fail(dir.error());
  // Without a path argument one command lists the whole repository, so later lookups need no
  // process of their own.
  base::Result<std::string> out = runner()(ctx, SVNAdmin, {"lslocks", *dir});
  base::Result<std::vector<svnAdminLock>> listed =
      out ? parseSVNAdminLocks(*out) : base::Fail(out.error());
  // Any lock's comment is its holder's to write; one that spoils the whole
  // listing must not keep the other paths from an answer, so each path is
  // then asked about on its own, with that path's own error.
  if (!listed) return LockReleaseAuthority::InspectRepositoryLocks(ctx, repo_id);
  // Copies of the lookup share this one map, which no longer changes once it is handed over. The
  // lookup does not hold `this`, but its answers stay those of the moment of listing.
  auto locks = std::make_shared<std::map<std::string, svnAdminLock>>();
  for (svnAdminLock& lock : *listed) {
    // The path is copied and not moved out, because CheckFoundLock later compares the Path kept
    // inside the lock. If a path is listed twice, the later lock replaces the earlier.
    std::string at = lock.Path;
    locks->insert_or_assign(std::move(at), std::move(lock));
  }
  return RepositoryLockLookup(
      [locks = std::shared_ptr<const std::map<std::string, svnAdminLock>>(std::move(locks))](
          const std::string& path) -> base::Result<std::optional<LockReleaseObservation>> {
        // A malformed path gives an error, as in InspectLock, and not the answer that it has no
        // lock.
        if (base::Error err = validateLockReleasePath(path)) return base::Fail(err);
        const std::string at = "/" + path;
        if (auto it = locks->find(at); it != locks->end()) {
          // Owners are checked only when their path is asked about, so one lock with a foreign
          // owner does not spoil the answers for the others.
          if (base::Error err = CheckFoundLock(it->second, at)) return base::Fail(err);
          return Observation(it->second);
        }
        // `svnadmin lslocks` of a path lists the locks below it too, which
        // InspectLock refuses.
        std::size_t below = 0;
        // The map is ordered, so the paths below `at` lie together from lower_bound on. The added
        // slash keeps "/a/bc" from counting as below "/a/b". Counting stops at 2, since more would
        // not change the answer.
        for (auto it = locks->lower_bound(at + "/");
             it != locks->end() && it->first.starts_with(at + "/") && below < 2; ++it) {
          ++below;
        }
        // Gives the errors a query of the single path would give: for "/a", locks on "/a/x" and
        // "/a/y" are more than one lock, while "/a/x" alone is a different path.
        if (below > 1) return base::Fail(base::Error::New("svnadmin returned more than one lock"));
        if (below == 1) {
          return base::Fail(
              base::Error::New("lock authority returned a different repository path"));
        }
        return std::optional<LockReleaseObservation>();
      });
}

// Does not look the lock up first. Holder and token go to svnadmin with the unlock itself, so
// there is no gap here between a check and the release in which the lock could change hands.
base::Error SVNAdminLockAuthority::unlockIfCurrent(const base::Context& ctx,
                                                   const std::string& repo_id,
                                                   const std::string& path,
                                                   const std::string& holder,
                                                   const std::string& token) const {
  base::Result<std::string> dir = repositoryPath(repo_id, path);
  if (!dir) return dir.error();
  if (!base::ParseUuid(holder)) {
    return base::Error::New("lock authority holder must be a client UUID");
  }
  // Holder and token are both checked before the command runs, so malformed values start no
  // process.
  if (base::Error err = validateObservedLockID(token)) return err;
  base::Result<std::string> out =
      runner()(ctx, SVNAdmin, {"unlock", "--", *dir, "/" + path, holder, token});
  if (!out) return base::Wrapf(out.error(), "conditionally release repository lock: {}");
  return {};
}

}  // namespace torvex::repoworker
