/*
 * Settles small EICAR files in process, then runs the configured command with the file as last
 * argument and maps its exit status: 0 is Clean, 1 is Infected, anything else Unavailable.
 * Failures go through unavailable(), which pairs that verdict with ErrUnavailable as ScanResult
 * requires.
 */
#include "pkg/avscan/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::avscan {

const base::Error ErrUnavailable = base::Error::New("antivirus scanner is unavailable");

namespace {

constexpr std::size_t kEicarMaxFile = 256;

// The descriptor a "/dev/fd/<n>" path names, or -1.
int namedDescriptor(std::string_view path) {
  constexpr std::string_view prefix = "/dev/fd/";
  if (!path.starts_with(prefix)) return -1;
  std::optional<std::int64_t> n = base::ParseDecimalInt64(path.substr(prefix.size()));
  // 0 to 2 are the child's own standard streams, set up separately, so such a path is not passed
  // on.
  if (!n || *n < 3 || *n > 1 << 20) return -1;
  return static_cast<int>(*n);
}

bool isEicarFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 ||
      st.st_size > static_cast<off_t>(kEicarMaxFile)) {
    return false;
  }
  // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the stat.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  // The extra byte reveals a file that grew past the limit after the stat.
  base::Result<std::string> bytes = base::ReadAll(fd->get(), kEicarMaxFile + 1);
  return bytes && bytes->size() <= kEicarMaxFile && LooksLikeEICAR(*bytes);
}

ScanResult unavailable(std::string detail = "") {
  return {Unavailable, std::move(detail), ErrUnavailable};
}

}  // namespace

bool LooksLikeEICAR(std::string_view bytes) {
  std::string_view text = base::TrimSpace(bytes);
  // Runs after trimming and only once, so a blank before the SUB stays and prevents a match.
  if (!text.empty() && text.back() == '\x1a') text.remove_suffix(1);
  return text == kEicarTestString;
}

ScanResult Command::Scan(const base::Context& ctx, const std::string& path) const {
  if (!base::IsAbsolute(Path) || !base::IsAbsolute(path)) return unavailable();
  if (isEicarFile(path)) return {Infected, std::string(kEicarDetail), {}};

  base::Command cmd;
  cmd.path = Path;
  cmd.args = Args;
  cmd.args.push_back(path);
  cmd.env = base::CurrentEnvironment();
  cmd.stdin_from = base::Input::Null();
  cmd.stdout_to = base::Output::Capture(kStreamLimit);
  cmd.stderr_to = base::Output::Capture(kStreamLimit);
  cmd.own_process_group = true;
  // A scanner's helpers must not keep the pipes (and so the pass) after it
  // was killed.
  cmd.wait_delay = std::chrono::seconds(5);
  // Keeps the same number in the child, so the path means the same file there.
  if (int fd = namedDescriptor(path); fd >= 0) cmd.extra_fds.push_back({fd, fd});

  auto [limited, cancel] = base::WithTimeout(ctx, Limit);
  base::Result<base::CommandResult> ran = cmd.run(limited);
  cancel();
  if (!ran) return unavailable();
  std::string detail =
      std::string(base::TrimSpace(ran->stdout_data + "\n" + ran->stderr_data));
  const base::ProcessState& state = ran->state;
  // Checked before the exit code, so a killed scanner is never read as a verdict.
  if (state.context_error || state.signal != 0) return unavailable(std::move(detail));
  if (state.exit_code == 0) return {Clean, std::move(detail), {}};
  if (state.exit_code == 1) return {Infected, std::move(detail), {}};
  return unavailable(std::move(detail));
}

}  // namespace torvex::avscan
