/*
 * Runs `svnadmin lslocks` on a repository and turns its text into Reservation records.
 * queryLockIndex fixes the locale, limits time and output size, and hands the collected text to
 * parseLockIndex, which rejects the whole text if one record is malformed, so a partial list is
 * never returned. refreshReservationProjectionWith stands apart from these two: it passes the
 * caller's query to a projection store and, if the refresh fails, falls back to the stored
 * artifact marked stale, or to an unknown result.
 */
#include "internal/servertool/reservation_lock_index.hpp"

#include <chrono>
#include <set>

#include "base/command.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace torvex::servertool {
namespace {

using reservation::v1::Reservation;

const base::Error& errIncomplete() {
  // Built on first use, so it is ready even if another static initialiser calls this function.
  static const base::Error err = base::Error::New("incomplete or ambiguous SVN lock index");
  return err;
}

// Empty pieces are kept: "a\n\nb" gives "a", "" and "b", and a text ending in the separator gives
// a last empty piece. The parser needs them to find the blank line that ends a record. The pieces
// point into `text`, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "2026-01-02 03:04:05 +0200", optionally followed by " (<date in words>)".
base::Result<std::string> parseCreated(std::string_view value) {
  if (std::size_t cut = value.find(" ("); cut != std::string_view::npos) {
    value = value.substr(0, cut);
  }
  auto at = [&](std::size_t pos, char c) { return value.size() > pos && value[pos] == c; };
  // The exact length of 25 is tested first, which keeps all the substr calls below in range.
  if (value.size() != 25 || !at(4, '-') || !at(7, '-') || !at(10, ' ') || !at(13, ':') ||
      !at(16, ':') || !at(19, ' ') || !(at(20, '+') || at(20, '-'))) {
    return base::Fail(errIncomplete());
  }
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {21, 4}}) {
    if (!allDigits(value.substr(pos, len))) return base::Fail(errIncomplete());
  }
  // "2026-01-02 03:04:05 +0200" becomes "2026-01-02T03:04:05+02:00". A month such as 13 passes the
  // digit check and is left to ParseRFC3339.
  std::string rfc = std::string(value.substr(0, 10)) + "T" + std::string(value.substr(11, 8)) +
                    std::string(value.substr(20, 3)) + ":" + std::string(value.substr(23, 2));
  base::Result<base::Time> created = base::ParseRFC3339(rfc);
  if (!created) return base::Fail(errIncomplete());
  return base::FormatRFC3339(*created);
}

// What follows "Comment (": "N line):" or "N lines):"; the count.
base::Result<std::size_t> commentCount(std::string_view rest) {
  if (!rest.ends_with("):")) return base::Fail(errIncomplete());
  rest.remove_suffix(2);
  std::vector<std::string_view> words = base::Fields(rest);
  if (words.size() != 2) return base::Fail(errIncomplete());
  std::string_view count = words[0];
  std::string_view word = words[1];
  // At most 18 digits always fit into 64 bits, so stoull cannot throw for a value out of range.
  if (!allDigits(count) || (word != "line" && word != "lines") || count.size() > 18) {
    return base::Fail(errIncomplete());
  }
  return static_cast<std::size_t>(std::stoull(std::string(count)));
}

// Takes the path without its leading slash. An empty segment is refused, which rules out "a//b"
// and "a/" as well as "." and ".." segments.
bool validLockPath(std::string_view path) {
  if (path.empty()) return false;
  for (std::string_view seg : splitAt(path, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace

base::Error lockIndexOutput::write(std::string_view bytes) {
  // Comparing with the space left avoids a sum that could overflow. A piece that does not fit is
  // refused whole, so the stored size stays within the limit.
  if (bytes.size() > kLockIndexByteLimit - bytes_.size()) {
    return base::Error::New("SVN lock index exceeds 8 MiB");
  }
  bytes_.append(bytes);
  return {};
}

std::size_t limitedStderr::write(std::string_view bytes) {
  // Keeps only the first kLimit bytes but reports the full size as written, so surplus diagnostics
  // are dropped without looking like a short write.
  text_.append(bytes.substr(0, kLimit - std::min(kLimit, text_.size())));
  return bytes.size();
}

base::Result<std::vector<Reservation>> parseLockIndex(std::string_view bytes) {
  if (bytes.size() > kLockIndexByteLimit || !base::ValidUtf8(bytes)) {
    return base::Fail(base::Error::New("invalid SVN lock index encoding or size"));
  }
  // The length 2 is given because the literal contains a null character; without it the search
  // would cover only the carriage return.
  if (bytes.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return base::Fail(base::Error::New("ambiguous control character in SVN lock index"));
  }
  std::vector<std::string_view> lines = splitAt(bytes, '\n');
  std::vector<Reservation> out;
  std::set<std::string_view> seen;
  std::size_t i = 0;
  // Returns what follows the prefix and moves to the next line; on a mismatch `i` stays put. The
  // order of the calls below is therefore the order the lines must have.
  auto field = [&](std::string_view prefix) -> base::Result<std::string_view> {
    if (i >= lines.size() || !lines[i].starts_with(prefix)) return base::Fail(errIncomplete());
    return lines[i++].substr(prefix.size());
  };
  while (i < lines.size()) {
    // Skips blank lines between records. Blank lines inside a comment do not get here, because the
    // comment is consumed by its line count.
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    base::Result<std::string_view> path = field("Path: ");
    if (!path) return base::Fail(path.error());
    base::Result<std::string_view> token = field("UUID Token: ");
    if (!token) return base::Fail(token.error());
    base::Result<std::string_view> owner = field("Owner: ");
    if (!owner) return base::Fail(owner.error());
    base::Result<std::string_view> created = field("Created: ");
    if (!created) return base::Fail(created.error());
    // The line must be present, but its value is not kept.
    base::Result<std::string_view> expires = field("Expires: ");
    if (!expires) return base::Fail(expires.error());
    base::Result<std::string_view> header = field("Comment (");
    if (!header) return base::Fail(header.error());

    // The leading slash is tested first, so substr(1) is valid. A path seen before makes insert
    // report false, and two locks on one path reject the whole index.
    if (!path->starts_with("/") || !validLockPath(path->substr(1)) ||
        !seen.insert(path->substr(1)).second || token->empty() || owner->empty()) {
      return base::Fail(errIncomplete());
    }
    base::Result<std::string> created_at = parseCreated(*created);
    if (!created_at) return base::Fail(created_at.error());
    // `i` now stands at the first comment line. If three lines remain, a count of 2 is the highest
    // accepted, since the third must be the blank line that closes the record.
    base::Result<std::size_t> count = commentCount(*header);
    if (!count) return base::Fail(count.error());
    // The comment's lines and the empty line after them must all be there.
    if (*count >= lines.size() - i || !lines[i + *count].empty()) {
      return base::Fail(errIncomplete());
    }
    Reservation r;
    r.path = std::string(path->substr(1));
    r.token = std::string(*token);
    r.owner_id = std::string(*owner);
    // Line feeds go between the lines only, so a count of 0 leaves the comment empty and the last
    // line gets none.
    for (std::size_t k = 0; k < *count; ++k) {
      if (k > 0) r.comment.push_back('\n');
      r.comment.append(lines[i + k]);
    }
    r.created_at = std::move(*created_at);
    out.push_back(std::move(r));
    i += *count + 1;
  }
  return out;
}

base::Result<std::vector<Reservation>> queryLockIndex(const base::Context& ctx,
                                                      const std::string& svnadmin,
                                                      const std::string& repository) {
  if (svnadmin.empty() || !svnadmin.starts_with("/") || repository.empty() ||
      !repository.starts_with("/")) {
    return base::Fail(base::Error::New("lock index requires absolute configured paths"));
  }
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(45));
  lockIndexOutput output;
  limitedStderr diagnostics;
  std::vector<std::string> env = base::WithLocale(base::CurrentEnvironment(), "");
  // Inherited values are removed first, so that each of these variables appears once. The parser
  // matches the English labels and requires UTF-8, hence the C messages and the UTF-8 character
  // type.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("LC_MESSAGES=") || e.starts_with("LC_CTYPE=") || e.starts_with("TZ=");
  });
  env.insert(env.end(), {"LC_MESSAGES=C", "LC_CTYPE=C.UTF-8", "TZ=UTC"});
  base::Command cmd;
  cmd.path = svnadmin;
  cmd.args = {"lslocks", repository};
  cmd.env = std::move(env);
  cmd.dir = repository;
  cmd.own_process_group = true;
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.stdout_to = base::Output::Stream([&](std::string_view b) { return output.write(b); });
  cmd.stderr_to = base::Output::Stream([&](std::string_view b) -> base::Error {
    diagnostics.write(b);
    return {};
  });
  base::Result<base::CommandResult> run = cmd.run(limited);
  cancel();
  // A failure can be the run itself or an error inside its result; either one prevents the output
  // from being parsed.
  base::Error failure = run ? run->error() : run.error();
  if (failure) {
    return base::Fail(base::Wrapf(failure, "SVN lock index: {1}: {0}", diagnostics.text()));
  }
  return parseLockIndex(output.bytes());
}

reservation::v1::Result refreshReservationProjectionWith(
    const reservationprojection::Store& store, const std::string& repo_id,
    const LockQuery& query) {
  reservation::v1::Result result;
  result.schema = "torvex.reservation/v1";
  result.repo_id = repo_id;
  base::Result<reservationprojection::Artifact> fresh = store.refresh(
      repo_id,
      [&](bool, const reservationprojection::Artifact&) { return query(); },
      /*only_changed=*/true);
  if (fresh) {
    result.reservations = fresh->reservations;
    result.as_of = fresh->as_of;
    result.generation = std::to_string(fresh->generation);
    return result;
  }
  base::Error refresh_err = fresh.error();
  // The stored artifact is consulted only after a failed refresh. If it cannot be loaded, the
  // result is unknown and its detail gives both errors.
  base::Result<reservationprojection::Loaded> prior = store.Load(repo_id);
  if (!prior) {
    result.unknown = true;
    result.detail = fmt::format("refresh failed ({}) and the prior artifact is corrupt ({})",
                                refresh_err.text(), prior.error().text());
    return result;
  }
  if (prior->found) {
    // Old reservations keep their own time and generation, and the detail says why they could not
    // be renewed.
    result.stale = true;
    result.reservations = prior->artifact.reservations;
    result.as_of = prior->artifact.as_of;
    result.generation = std::to_string(prior->artifact.generation);
    result.detail = refresh_err.text();
    return result;
  }
  // With no earlier artifact, `reservations` stays unset, so missing knowledge is not mistaken for
  // a repository without locks.
  result.unknown = true;
  result.detail = refresh_err.text();
  return result;
}

}  // namespace torvex::servertool
