/*
 * Publishes a payload as a single svnmucc commit and recognises that commit later by the
 * generation id stored in its revision properties. PublishVadir first fixes a base revision in the
 * journal, then searches the revisions after it, clears leftover transactions of the same
 * generation, commits, and searches again for the resulting number. Repository state is read as
 * text from svnlook and svnadmin, which the small parsers here turn into words, numbers and
 * directory sets. The tool calls of the publisher pass through one private run method, so a test
 * can replace them with its own function.
 */
#include "internal/whaleworker/svn_publisher.hpp"

#include <algorithm>
#include <limits>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/svnurl/svnurl.hpp"
#include "pkg/vadir/v1/messages.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;

const base::Error ErrIncomplete = base::Error::New("Vadir SVN publisher is incomplete");

// Compares whole words, so a property whose name merely begins with the wanted one does not count.
bool hasWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Explicit ranges keep the result independent of the process locale, which isalnum would follow.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// At most 18 digits are taken: the largest such value, 999999999999999999, fits in an int64, so
// the multiplication cannot overflow. Signs, spaces and empty text are refused, and `out` keeps
// its old value on failure.
bool ParseDecimal(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string StoragePath(std::string_view logical_path) {
  return std::string(v1::kReservedFolder) + "/" + std::string(logical_path);
}

// Runs of white space count as one separator, and the ends yield no empty words: "  svn:log\n
// x\n" gives "svn:log" and "x". That removes the indentation svnlook puts before property names.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string appendURL(std::string_view root_url, std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  // Works on bytes, so a UTF-8 character becomes several escapes, and '%' itself becomes %25. The
  // unsigned type keeps the table index c >> 4 within 0 to 15 for bytes above 127. A '#' is 0x23
  // and gives "%23"; left bare it would start a URL fragment.
  for (unsigned char c : relative) {
    if (c == '/' || unreserved(c)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 15]);
    }
  }
  std::string out(root_url);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/" + escaped;
}

base::Result<std::string> RunTool(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = env;
  cmd.stdout_to = base::Output::Capture(kUnlimited);
  // Standard error is needed just for the failure message, so it gets a limit of 1 << 20, while
  // standard output is data and must not be cut.
  cmd.stderr_to = base::Output::Capture(1 << 20);
  base::Result<base::CommandResult> result = cmd.run(ctx);
  // Two levels can fail: here there is no command result at all, below there is one that holds an
  // error and has standard error to quote.
  if (!result) return base::Fail(base::Wrapf(result.error(), "{}: "));
  if (base::Error err = result->error()) {
    return base::Fail(base::Wrapf(err, "{1}: {0}", std::string(base::TrimSpace(result->stderr_data))));
  }
  return std::move(result->stdout_data);
}

base::Result<std::string> SVNPublisher::run(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) const {
  // A replacement receives no environment and chooses its own. Otherwise the UTF-8 locale lets the
  // Subversion tools handle non-ASCII paths, which directories() later compares with the logical
  // path.
  if (Run) return Run(ctx, program, args);
  return RunTool(ctx, program, args, base::WithLocale(base::CurrentEnvironment(), "C.UTF-8"));
}

base::Result<std::int64_t> SVNPublisher::youngest(const base::Context& ctx,
                                                  const std::string& repo) const {
  base::Result<std::string> out = run(ctx, SVNLook, {"youngest", repo});
  if (!out) return base::Fail(base::Wrapf(out.error(), "svnlook youngest: {}"));
  std::int64_t rev = 0;
  // The tool ends its number with a newline, which ParseDecimal would refuse, hence the trim.
  if (!ParseDecimal(base::TrimSpace(*out), rev)) {
    return base::Fail(base::Error::New("svnlook returned invalid youngest revision"));
  }
  return rev;
}

// Walks upward from `first` and returns the earliest revision with this generation, or 0 if there
// is none. Zero is free to mean "not found" because callers start at base + 1, which is at least
// 1. When `first` lies beyond the youngest revision the loop does not run.
base::Result<std::int64_t> SVNPublisher::findGeneration(const base::Context& ctx,
                                                        const std::string& repo, std::int64_t first,
                                                        std::string_view generation_id) const {
  base::Result<std::int64_t> young = youngest(ctx, repo);
  if (!young) return young;
  for (std::int64_t n = first; n <= *young; ++n) {
    const std::string rev = std::to_string(n);
    base::Result<std::string> props = run(ctx, SVNLook, {"proplist", "--revprop", "-r", rev, repo});
    if (!props) return base::Fail(base::Wrapf(props.error(), "svnlook proplist r{}: {}", n));
    // Asks for the list of names first because svnlook propget fails on a missing property, and
    // ordinary commits without one must be passed over, not end the search.
    if (!hasWord(Words(*props), kGenerationProp)) continue;
    base::Result<std::string> value = run(
        ctx, SVNLook, {"propget", "--revprop", "-r", rev, repo, std::string(kGenerationProp)});
    if (!value) return base::Fail(base::Wrapf(value.error(), "svnlook propget r{}: {}", n));
    if (base::TrimSpace(*value) == generation_id) return n;
  }
  return std::int64_t{0};
}

base::Error SVNPublisher::removeAbandonedGenerationTransactions(
    const base::Context& ctx, const std::string& repo, std::string_view generation_id) const {
  base::Result<std::string> listed = run(ctx, SVNAdmin, {"lstxns", repo});
  if (!listed) return base::Wrapf(listed.error(), "svnadmin list Vadir transactions: {}");
  // A transaction that vanished while it was examined finished on its own.
  auto vanished = [&](const std::string& txn) {
    base::Result<std::string> again = run(ctx, SVNAdmin, {"lstxns", repo});
    return again && !hasWord(Words(*again), txn);
  };
  // The listing is a snapshot, so a transaction may be gone by the time its properties are read;
  // both queries below allow for that.
  for (const std::string& txn : Words(*listed)) {
    base::Result<std::string> props = run(ctx, SVNLook, {"proplist", "--revprop", "-t", txn, repo});
    if (!props) {
      if (vanished(txn)) continue;
      return base::Wrapf(props.error(), "svnlook transaction proplist {}: {}", txn);
    }
    if (!hasWord(Words(*props), kGenerationProp)) continue;
    base::Result<std::string> value = run(
        ctx, SVNLook, {"propget", "--revprop", "-t", txn, repo, std::string(kGenerationProp)});
    if (!value) {
      if (vanished(txn)) continue;
      return base::Wrapf(value.error(), "svnlook transaction generation {}: {}", txn);
    }
    // Transactions of other generations may belong to uploads still in progress and stay
    // untouched.
    if (base::TrimSpace(*value) != generation_id) continue;
    base::Result<std::string> removed = run(ctx, SVNAdmin, {"rmtxns", repo, txn});
    if (!removed) {
      return base::Wrapf(removed.error(), "svnadmin remove abandoned Vadir transaction {}: {}", txn);
    }
  }
  return {};
}

base::Result<std::set<std::string>> SVNPublisher::directories(const base::Context& ctx,
                                                             const std::string& repo) const {
  base::Result<std::string> out = run(ctx, SVNLook, {"tree", "--full-paths", repo});
  if (!out) return base::Fail(base::Wrapf(out.error(), "svnlook tree: {}"));
  std::set<std::string> dirs;
  std::size_t start = 0;
  const std::string& text = *out;
  // With `<=`, text ending in a newline gets one last pass over an empty line, which is skipped,
  // and then the loop ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    line = base::TrimSpace(line);  // also drops the CR of a CR LF
    // svnlook marks directories with a final slash, which is kept in the set. The root line "/"
    // loses its single slash and becomes the empty string.
    if (!line.empty() && line.back() == '/') {
      if (line.front() == '/') line.remove_prefix(1);
      dirs.emplace(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return dirs;
}

std::vector<std::string> SVNPublisher::commitArgs(const Record& record,
                                                  const std::set<std::string>& dirs,
                                                  const std::string& root_url,
                                                  const std::string& payload_path) {
  const std::string& gen = record.Identity.generation_id;
  std::vector<std::string> args = {"--non-interactive",
                                   "--with-revprop",
                                   std::string(kGenerationProp) + "=" + gen,
                                   "--with-revprop",
                                   std::string(kSHA256Prop) + "=" + record.Identity.sha256,
                                   "-m",
                                   "torvex: publish Vadir " + gen};
  const std::string storage = StoragePath(record.Identity.logical_path);
  std::size_t slash = storage.find('/');
  // Cuts the storage path at each slash, parents before children, since svnmucc applies its
  // actions in order. For "a/b/c.bin" the candidates are ".torvex-whales", ".torvex-whales/a" and
  // ".torvex-whales/a/b"; those found in `dirs` are left out, as mkdir on an existing path would
  // fail the commit.
  while (slash != std::string::npos) {
    const std::string dir = storage.substr(0, slash);
    if (!dirs.count(dir + "/")) {
      args.emplace_back("mkdir");
      args.push_back(appendURL(root_url, dir));
    }
    slash = storage.find('/', slash + 1);
  }
  args.emplace_back("put");
  args.push_back(payload_path);
  args.push_back(appendURL(root_url, storage));
  return args;
}

base::Result<std::int64_t> SVNPublisher::FindPublished(const base::Context& ctx,
                                                       const Record& record,
                                                       const std::string& repository_path) {
  // PublishVadir saves the base before it runs svnmucc, so without a base no commit was attempted
  // and no search is needed.
  if (!record.CommitBaseKnown) return std::int64_t{0};
  if (!base::IsAbsolute(repository_path) || !base::IsAbsolute(SVNLook)) {
    return base::Fail(ErrIncomplete);
  }
  return findGeneration(ctx, repository_path, record.CommitBaseRevision + 1,
                        record.Identity.generation_id);
}

base::Result<std::int64_t> SVNPublisher::PublishVadir(const base::Context& ctx, Record& record,
                                                      const Journal& journal,
                                                      const std::string& repo,
                                                      const std::string& payload_path) {
  if (record.State != v1::state::kCommitting || !base::IsAbsolute(repo) ||
      !base::IsAbsolute(payload_path) || !base::IsAbsolute(SVNMucc) ||
      !base::IsAbsolute(SVNLook) || !base::IsAbsolute(SVNAdmin)) {
    return base::Fail(ErrIncomplete);
  }
  if (base::Error err = v1::ValidateIdentity(record.Identity)) return base::Fail(err);
  // The base must be in the journal before the commit starts. Suppose the base is 0, r1 is
  // committed and the process dies: the retry searches from r1 and finds it. A base read anew
  // would be 1, the search would begin at r2, and the file would be committed a second time.
  if (!record.CommitBaseKnown) {
    base::Result<std::int64_t> base_rev = youngest(ctx, repo);
    if (!base_rev) return base_rev;
    record.CommitBaseRevision = *base_rev;
    record.CommitBaseKnown = true;
    if (base::Error err = journal.Save(record)) return base::Fail(err);
  }
  const std::string& gen = record.Identity.generation_id;
  base::Result<std::int64_t> found = findGeneration(ctx, repo, record.CommitBaseRevision + 1, gen);
  // Returns in two cases: the search failed, or an earlier attempt had already committed.
  if (!found || *found > 0) return found;
  if (base::Error err = removeAbandonedGenerationTransactions(ctx, repo, gen)) {
    return base::Fail(err);
  }
  base::Result<std::set<std::string>> dirs = directories(ctx, repo);
  if (!dirs) return base::Fail(dirs.error());
  base::Result<std::string> committed =
      run(ctx, SVNMucc, commitArgs(record, *dirs, svnurl::File(repo), payload_path));
  if (!committed) return base::Fail(base::Wrapf(committed.error(), "svnmucc Vadir put: {}"));
  // The number comes from the repository and not from svnmucc's output, so it is found in the same
  // way as after an interruption, even if other commits landed in between.
  found = findGeneration(ctx, repo, record.CommitBaseRevision + 1, gen);
  if (!found) return found;
  // A success that could not be found again would be repeated by a retry, so it is reported as a
  // failure.
  if (*found == 0) {
    return base::Fail(base::Error::New("Vadir commit succeeded without recoverable generation revprop"));
  }
  return found;
}

}  // namespace torvex::whaleworker
