/*
 * Talks to Subversion repositories through the svnlook and svnmucc programs and reads what they
 * print. Both ways of committing, one from an open descriptor and one from a local path, share
 * muccArgs, which asks exists about the parent directories and adds the missing ones to the same
 * commit. Before committing, a caller can use exists and committedBy to learn whether a path is
 * taken and whether the same upload took it. The programs are started by Publisher::run, unless
 * its Run replacement is set.
 */
#include <limits>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/svnurl/svnurl.hpp"
#include "internal/uploadworker/errors.hpp"
#include "internal/uploadworker/reaper.hpp"

namespace torvex::uploadworker {

namespace {

// Neither '/' nor '%' is in the set, so a percent sign in a name becomes %25 and cannot pass for
// an escape. Bytes from 0x80 up are escaped as well.
bool unreservedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte: "a b" gives "a%20b", and a character of two UTF-8 bytes gives two escapes.
std::string escapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char shifted right would index before the start of kHex.
  for (unsigned char c : segment) {
    if (unreservedByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A decimal above 0 at the start of `text`, up to the first blank.
std::int64_t leadingRevision(std::string_view text) {
  // With no blank the position is npos, and substr then takes the whole text.
  std::size_t end = text.find_first_of(" \t");
  std::optional<std::int64_t> n = base::ParseDecimalInt64(text.substr(0, end));
  return n && *n > 0 ? *n : 0;
}

// The number is looked up in the process that opens the path, so the child must hold the
// descriptor under the same number; run arranges that for those in `fds`.
std::string descriptorPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

}  // namespace

base::Result<std::string> Publisher::run(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<int>& fds) const {
  // The replacement does not receive `fds`.
  if (Run) return Run(ctx, program, args);
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  // A program that tries to read an answer gets end of file instead of waiting.
  cmd.stdin_from = base::Input::Null();
  // No practical limit: exists searches a whole tree listing, and a cut one would make a present
  // path look missing.
  cmd.stdout_to = base::Output::Capture(std::numeric_limits<std::size_t>::max());
  cmd.stderr_to = base::Output::Capture(std::numeric_limits<std::size_t>::max());
  cmd.own_process_group = true;
  // Kept under its own number, as descriptorPath has already put that number into the arguments.
  for (int fd : fds) cmd.extra_fds.push_back({fd, fd});
  base::Result<base::CommandResult> ran = cmd.run(ctx);
  if (!ran) return base::Fail(ran.error());
  std::string output = ran->stdout_data + ran->stderr_data;
  // The program could be started but did not end well; a failure to run it at all was returned
  // above.
  if (base::Error err = ran->error()) {
    return base::Fail(base::Errorf("{} {}: {}: {}", base::BasePath(program),
                                   args.empty() ? std::string() : args.front(), err.text(),
                                   base::StderrTail(ran->stderr_data)));
  }
  return output;
}

base::Time Reaper::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// Searches the full listing, so a missing path is a plain false and an error means that svnlook
// itself failed.
base::Result<bool> Reaper::exists(const base::Context& ctx, const std::string& repo,
                                  const std::string& rel) const {
  base::Result<std::string> out =
      Publisher.run(ctx, Publisher.SVNLook, {"tree", "--full-paths", repo});
  if (!out) return base::Fail(out.error());
  std::string_view want = rel;
  if (want.ends_with('/')) want.remove_suffix(1);
  for (std::string_view rest = *out; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // svnlook lists directories with a slash at the end. "docs" matches "docs" and "docs/", but
    // not "docs2" or "docs2/".
    if (line == want || (line.size() == want.size() + 1 && line.starts_with(want) &&
                         line.back() == '/')) {
      return true;
    }
  }
  return false;
}

// Looks only at the latest revision that touched `rel` and compares the upload id putFile's caller
// stored as a revision property. 0 means the path is not known to come from this upload.
base::Result<std::int64_t> Reaper::committedBy(const base::Context& ctx, const std::string& repo,
                                               const std::string& rel,
                                               const std::string& upload_id) const {
  base::Result<std::string> history =
      Publisher.run(ctx, Publisher.SVNLook, {"history", "--limit", "1", repo, "/" + rel});
  if (!history) return base::Fail(history.error());
  const std::int64_t revision = historyRevision(*history);
  if (revision == 0) return 0;
  base::Result<std::string> id =
      Publisher.run(ctx, Publisher.SVNLook,
                    {"propget", "--revprop", "-r", std::to_string(revision), repo,
                     "torvex:upload-id"});
  if (!id) return 0;  // no such property: another upload's or a person's commit
  return base::TrimSpace(*id) == upload_id ? revision : 0;
}

namespace {

// "--non-interactive", "-m", message, the revision properties, "mkdir" for
// each missing proper prefix of `rel`, shallowest first.
base::Result<std::vector<std::string>> muccArgs(
    const Reaper& reaper, const base::Context& ctx, const std::string& repo,
    const std::string& rel, const std::string& message,
    const std::vector<std::pair<std::string, std::string>>& revprops) {
  std::vector<std::string> args = {"--non-interactive", "-m", message};
  for (const auto& [name, value] : revprops) {
    args.push_back("--with-revprop");
    args.push_back(name + "=" + value);
  }
  const std::string root = fileURL(repo);
  // For "a/b/c.txt" this visits "a" and "a/b" but not the file. The order matters, as svnmucc
  // applies its actions in turn and a directory needs its parent first.
  for (std::size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string prefix = rel.substr(0, slash);
    base::Result<bool> present = reaper.exists(ctx, repo, prefix);
    if (!present) return base::Fail(present.error());
    // A mkdir for a directory that exists would make the whole commit fail.
    if (*present) continue;
    args.push_back("mkdir");
    args.push_back(appendURL(root, prefix));
  }
  return args;
}

}  // namespace

// The mkdirs, the file and the revision properties go into one svnmucc call, so they become one
// revision or none.
base::Result<std::int64_t> Reaper::putFile(
    const base::Context& ctx, const std::string& repo, int payload, const std::string& rel,
    const std::string& message,
    const std::vector<std::pair<std::string, std::string>>& revprops) const {
  base::Result<std::vector<std::string>> args = muccArgs(*this, ctx, repo, rel, message, revprops);
  if (!args) return base::Fail(args.error());
  args->push_back("put");
  args->push_back(descriptorPath(payload));
  args->push_back(appendURL(fileURL(repo), rel));
  base::Result<std::string> out = Publisher.run(ctx, Publisher.SVNMucc, *args, {payload});
  // A failed call does not prove that nothing was committed, for example when it was stopped after
  // the server side was done, so the error is marked as unconfirmed.
  if (!out) return base::Fail(base::Error::Join({errCommitUnconfirmed, out.error()}));
  return committedRevision(*out);
}

// Unlike putFile it names the source by path, sets no revision properties and does not report the
// revision.
base::Error Reaper::putTree(const base::Context& ctx, const std::string& repo,
                            const std::string& local, const std::string& rel,
                            const std::string& message) const {
  base::Result<std::vector<std::string>> args = muccArgs(*this, ctx, repo, rel, message, {});
  if (!args) return args.error();
  args->push_back("put");
  args->push_back(local);
  args->push_back(appendURL(fileURL(repo), rel));
  base::Result<std::string> out = Publisher.run(ctx, Publisher.SVNMucc, *args);
  return out ? base::Error() : out.error();
}

// "r42 committed by x" gives 42; another line that starts with 'r' has no number after it and is
// passed over.
std::int64_t committedRevision(std::string_view output) {
  for (std::string_view rest = output; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with('r')) continue;
    if (std::int64_t revision = leadingRevision(line.substr(1))) return revision;
  }
  return 0;
}

// Heading lines do not begin with a number and are skipped, so "42   /a/b" below them gives 42.
std::int64_t historyRevision(std::string_view output) {
  for (std::string_view rest = output; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (std::int64_t revision = leadingRevision(line)) return revision;
  }
  return 0;
}

std::string appendURL(std::string_view root, std::string_view rel) {
  while (root.ends_with('/')) root.remove_suffix(1);
  std::string url(root);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    url.push_back('/');
    url += escapeSegment(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return url;
}

std::string fileURL(std::string_view path) { return svnurl::File(path); }

}  // namespace torvex::uploadworker
