#include "internal/mobileworker/svn_reader.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "internal/mobileworker/svn_runner.hpp"
#include "internal/svnurl/svnurl.hpp"

namespace torvex::mobileworker {
namespace {

// "%" is not among the marks, so a literal percent in a name becomes "%25" and a path is never
// taken as already escaped. Bytes above 127 fail each test and are escaped too.
bool StaysInSegment(unsigned char c) {
  constexpr std::string_view kMarks = "-_.~$&+:=@";
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The unsigned copy
// matters: 0xC5 gives indexes 12 and 5, hence "%C5", where a negative char would index before the
// table.
std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInSegment(c)) {
      out.push_back(ch);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. Text made only of slashes
// gives an empty view.
std::string_view trimSlashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string fileURLAt(std::string_view repo_path, std::string_view rel) {
  std::string url = svnurl::File(repo_path);
  rel = trimSlashes(rel);
  // "/a b//c/" is trimmed to "a b//c" and split into "a b", "" and "c", which add "/a%20b/c". The
  // last segment has no slash after it, so the loop must break before remove_prefix: npos + 1
  // wraps to 0 and nothing more would be consumed.
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view segment = rel.substr(0, slash);
    if (!segment.empty()) url += "/" + EscapeSegment(segment);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return url;
}

std::string pegged(std::string_view url, std::int64_t rev) {
  return std::string(url) + "@" + std::to_string(rev);
}

std::string pegged(std::string_view target) { return std::string(target) + "@"; }

base::Result<std::int64_t> SVNReader::Youngest(const base::Context& ctx,
                                               const std::string& repo_path) const {
  // "--" ends the options, so a repository path that begins with "-" is still read as a path.
  base::Result<std::string> out = output(ctx, svnlook(), {"youngest", "--", repo_path});
  if (!out) return base::Fail(out.error());
  return parseYoungest(*out);
}

base::Result<std::int64_t> SVNReader::FileSize(const base::Context& ctx,
                                               const std::string& repo_path,
                                               const std::string& path, std::int64_t rev) const {
  base::Result<std::string> out =
      output(ctx, svnlook(), {"filesize", "-r", std::to_string(rev), "--", repo_path, path});
  if (!out) return base::Fail(out.error());
  return parseFileSize(*out);
}

base::Result<std::map<std::string, std::string>> SVNReader::ListTree(
    const base::Context& ctx, const std::string& repo_path, const std::string& dir,
    std::int64_t rev) const {
  // With --full-paths a line holds the node's whole path, so it can serve as the key without
  // working out parents from indentation.
  base::Result<std::string> out = output(
      ctx, svnlook(),
      {"tree", "--full-paths", "-r", std::to_string(rev), "--", repo_path, std::string(trimSlashes(dir))});
  if (!out) return base::Fail(out.error());
  std::map<std::string, std::string> nodes;
  std::string_view rest = *out;
  // The views point into *out, which has to stay unchanged until the loop ends. A last line
  // without a newline is still read, as substr with npos takes the rest.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // svnlook marks directories with a trailing slash: "a/b/" is stored as "a/b", a directory, and
    // "a/b/c" as a file. A line holding just "/" gets the empty key.
    const bool directory = line.ends_with('/');
    if (directory) line.remove_suffix(1);
    nodes[std::string(line)] = directory ? "directory" : "file";
  }
  return nodes;
}

base::Result<CatResult> SVNReader::Cat(const base::Context& ctx, const std::string& repo_path,
                                       const std::string& path, std::int64_t rev,
                                       const base::ByteSink& destination) const {
  base::Sha256Hasher digest;
  std::int64_t count = 0;
  base::Error err = runStream(ctx,
                              [&](std::string_view bytes) {
                                // The destination goes first, so a chunk it refuses is neither
                                // hashed nor counted and its error is returned. Chunks delivered
                                // before a failure are not taken back.
                                if (base::Error sunk = destination(bytes)) return sunk;
                                digest.update(bytes);
                                count += static_cast<std::int64_t>(bytes.size());
                                return base::Error();
                              },
                              svnlook(), {"cat", "-r", std::to_string(rev), "--", repo_path, path});
  if (err) return base::Fail(err);
  return CatResult{count, base::HexEncode(base::AsBytes(digest.finish()))};
}

base::Result<StatResult> SVNReader::Stat(const base::Context& ctx, const std::string& repo_path,
                                         const std::string& path, std::int64_t rev) const {
  base::Result<std::string> out =
      output(ctx, svn(),
             {"info", "--xml", "-r", std::to_string(rev), pegged(fileURLAt(repo_path, path), rev)});
  // A tool that could not start also ends here, so Found being false doesn't prove that the path
  // is absent. A reply that arrives but can't be parsed is reported as an error instead.
  if (!out) return StatResult{};
  base::Result<std::string> kind = parseInfoKind(*out);
  if (!kind) return base::Fail(kind.error());
  return StatResult{*kind, true};
}

base::Result<std::vector<mobile::v1::ManifestEntry>> SVNReader::ListImmediate(
    const base::Context& ctx, const std::string& repo_path, std::int64_t rev,
    std::string_view dir) const {
  // Trimmed here because `dir` is also handed to parseListEntries: svn names entries relative to
  // the listed directory, and "/rep/" has to yield "rep/x.txt".
  dir = trimSlashes(dir);
  base::Result<std::string> out =
      output(ctx, svn(),
             {"list", "--xml", "-r", std::to_string(rev), pegged(fileURLAt(repo_path, dir), rev)});
  if (!out) return base::Fail(out.error());
  return parseListEntries(*out, dir);
}

base::Result<std::vector<mobile::v1::ManifestEntry>> SVNReader::List(const base::Context& ctx,
                                                                     const std::string& repo_path,
                                                                     std::int64_t rev) const {
  base::Result<std::string> out =
      output(ctx, svn(),
             {"list", "--xml", "--depth", "infinity", "-r", std::to_string(rev),
              pegged(fileURLAt(repo_path, ""), rev)});
  if (!out) return base::Fail(out.error());
  return parseListEntries(*out, "");
}

base::Result<std::vector<svnLogEntry>> SVNReader::Log(const base::Context& ctx,
                                                      const std::string& repo_path,
                                                      std::int64_t from, std::int64_t to) const {
  // The second test matters because svn accepts a reversed range such as 7:5 and prints it in
  // descending order.
  if (from <= 0 || to < from) return std::vector<svnLogEntry>{};
  base::Result<std::string> out =
      output(ctx, svn(),
             {"log", "--xml", "-r", std::to_string(from) + ":" + std::to_string(to),
              pegged(fileURLAt(repo_path, ""))});
  if (!out) return base::Fail(out.error());
  return parseLogEntries(*out);
}

base::Result<std::int64_t> SVNReader::FindRequestRevision(const base::Context& ctx,
                                                          const std::string& repo_path,
                                                          std::string_view request_id,
                                                          std::int64_t after) const {
  // The head is read once, so revisions committed during the search are not looked at. It also
  // caps the last window, as svn fails on a revision that doesn't exist.
  base::Result<std::int64_t> youngest = Youngest(ctx, repo_path);
  if (!youngest) return base::Fail(youngest.error());
  const std::string url = pegged(fileURLAt(repo_path, ""));
  // Both ends of a range are inclusive, hence the - 1. With `after` 10 and head 610 the windows
  // are 11:266, 267:522 and 523:610. If `after` is the head or later, nothing is searched and the
  // result is 0.
  for (std::int64_t start = after + 1; start <= *youngest; start += kLogSearchWindow) {
    const std::int64_t end = std::min(start + kLogSearchWindow - 1, *youngest);
    base::Result<std::string> out =
        output(ctx, svn(),
               {"log", "--xml", "--with-revprop", "torvex:request-id", "-r",
                std::to_string(start) + ":" + std::to_string(end), url});
    if (!out) return base::Fail(out.error());
    base::Result<std::int64_t> found = findRequestInLog(*out, request_id);
    // An error or a match ends the search; 0 means this window had no match. Going upwards makes
    // the earliest window with a match win.
    if (!found || *found != 0) return found;
  }
  return 0;
}

}  // namespace torvex::mobileworker
