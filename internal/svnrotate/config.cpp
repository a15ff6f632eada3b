/*
 * Checks the settings of a rotation and turns size text into bytes. Validate runs from path shape
 * through the numeric limits to a single look at the file system, and stops at the first failure.
 * It rewrites the paths in cleaned form before the repository is looked up, so whoever uses the
 * Config afterwards sees the cleaned ones. ParseSize shares no state with it.
 */
#include "internal/svnrotate/config.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::svnrotate {

base::Error validateSwapPaths(std::string& repo, std::string& archive) {
  if (!base::IsAbsolute(repo)) {
    return base::Errorf("repo path must be absolute, got {}", base::quote(repo));
  }
  if (!base::IsAbsolute(archive)) {
    return base::Errorf("archive dir must be absolute, got {}", base::quote(archive));
  }
  repo = base::CleanPath(repo);
  archive = base::CleanPath(archive);
  // Compared after cleaning, so "/a/repo" and "/a/repo/." count as the same directory. Both
  // strings have already been overwritten here, even when this check fails.
  if (repo == archive) return base::Error::New("repo and archive must be different directories");
  return {};
}

base::Error requireRepository(const std::string& repo) {
  const std::string format = base::JoinPath(repo, "format");
  struct stat st {};
  if (::stat(format.c_str(), &st) != 0) {
    return base::Wrapf(base::SystemError("stat " + format, errno),
                       "{} does not look like an SVN repository: {}", repo);
  }
  return {};
}

base::Error Config::Validate() {
  if (base::Error err = validateSwapPaths(RepoPath, ArchiveDir)) return err;
  if (SizeThreshold < 1) return base::Errorf("size threshold must be > 0, got {}", SizeThreshold);
  if (MaxAge < base::Duration(1)) {
    return base::Errorf("max age must be > 0, got {}", base::FormatDuration(MaxAge));
  }
  if (DumpDepth < 0) return base::Errorf("dump depth must be >= 0, got {}", DumpDepth);
  return requireRepository(RepoPath);
}

base::Result<std::int64_t> ParseSize(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kSuffixes = {{
      {"KIB", 1024LL},
      {"MIB", 1024LL * 1024},
      {"GIB", 1024LL * 1024 * 1024},
      {"TIB", 1024LL * 1024 * 1024 * 1024},
      {"K", 1024LL},
      {"M", 1024LL * 1024},
      {"G", 1024LL * 1024 * 1024},
      {"T", 1024LL * 1024 * 1024 * 1024},
  }};
  const std::string_view given = base::TrimSpace(text);
  const std::string upper = base::ToUpperASCII(given);
  std::string_view number = given;
  std::int64_t multiplier = 1;
  // Text with a suffix outside the table keeps it: "25GB" matches no entry, so from_chars gets the
  // whole text, stops at "G", and the size is refused.
  for (const auto& [suffix, mult] : kSuffixes) {
    if (upper.size() >= suffix.size() &&
        std::string_view(upper).substr(upper.size() - suffix.size()) == suffix) {
      number = base::TrimSpace(given.substr(0, given.size() - suffix.size()));
      multiplier = mult;
      break;
    }
  }
  std::string_view digits = number;
  // from_chars accepts a minus sign but no plus, so a plus is removed by hand. The last test below
  // then refuses "+-5", which would otherwise be read as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() < number.size() && digits.front() == '-')) {
    return base::Fail(base::Errorf("bad size {}", base::quote(given)));
  }
  if (value < 1) return base::Fail(base::Errorf("size must be positive, got {}", base::quote(given)));
  // Dividing the limit keeps the test itself from overflowing: for T the quotient is 8388607, so
  // "8388607T" passes and "8388608T" fails.
  if (value > std::numeric_limits<std::int64_t>::max() / multiplier) {
    return base::Fail(base::Errorf("size {} overflows", base::quote(given)));
  }
  return value * multiplier;
}

}  // namespace torvex::svnrotate
