/*
 * Answers the resolver's questions about a repository by running svnlook once per question and
 * handing its output to the parsers. Every public call first turns the repository id into a
 * directory below RepositoriesRoot, then checks its other arguments, and only then starts a
 * process through command(). Tree goes further: after the listing is parsed it runs svnlook
 * filesize for each accepted file on a small group of threads. Those threads get their work
 * through Handoff, and the first failure cancels the context they share, so a listing is returned
 * with all its sizes or not at all.
 */
#include "public-shares/authority/svnlook_source.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/authority/svnlook_output.hpp"

namespace torvex::publicshares::authority {

namespace {

const base::Error ErrIncomplete = base::Error::New("svnlook source is incomplete");
const base::Error ErrInvalidID = base::Error::New("svnlook repository id is invalid");
const base::Error ErrEscapes = base::Error::New("svnlook repository path escapes root");
const base::Error ErrCatRequest = base::Error::New("svnlook cat request is invalid");
const base::Error ErrTreeRequest = base::Error::New("svnlook tree request is invalid");
const base::Error ErrDateRevision = base::Error::New("svnlook date requires a positive revision");

// "<step>: <failure>: <standard error>", the failure still recognisable.
base::Error ToolFailure(std::string_view step, const base::Error& failure,
                        std::string_view stderr_text) {
  // The wrapped failure is numbered after the given arguments, so {2} is the failure and {1} the
  // standard error text.
  return base::Wrapf(failure, "{0}: {2}: {1}", step, stderr_text);
}

// The hand-over of file positions to the size workers. It has no buffer:
// an offer waits until a worker takes it, or until the work has ended.
class Handoff {
 public:
  explicit Handoff(const base::Context& work) : state_(std::make_shared<State>()) {
    // The callback may still be running on a canceller's thread when this
    // is gone, so it holds the state itself.
    on_end_ = work.after_end([state = state_] {
      std::lock_guard lock(state->mu);
      state->ended = true;
      state->changed.notify_all();
    });
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() { on_end_.stop(); }

  // True once a worker has taken `position`.
  bool offer(std::size_t position) {
    // There is one slot, so only one thread may offer at a time; a second would overwrite a
    // position not yet taken. If the work ends first, the position is withdrawn so that no worker
    // picks it up later. A position already taken counts as handed over even when the work has
    // ended.
    State& s = *state_;
    std::unique_lock lock(s.mu);
    s.offered = position;
    // The offering thread and the workers wait on the same condition variable, so waking just one
    // could wake the wrong side and leave the other asleep.
    s.changed.notify_all();
    s.changed.wait(lock, [&s] { return !s.offered || s.ended; });
    if (!s.offered) return true;
    s.offered.reset();
    return false;
  }

  // The next position, or nullopt once closed.
  std::optional<std::size_t> take() {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    // The end of the work does not wake a worker for good; only close() does, so it must be called
    // before the workers are joined.
    s.changed.wait(lock, [&s] { return s.offered || s.closed; });
    if (!s.offered) return std::nullopt;
    std::optional<std::size_t> position = s.offered;
    s.offered.reset();
    s.changed.notify_all();
    return position;
  }

  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;  // guards offered, ended and closed
    std::condition_variable changed;
    std::optional<std::size_t> offered;
    bool ended = false;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
  base::EndCallback on_end_;
};

}  // namespace

base::Error limitedWriter::Write(std::string_view bytes) {
  // Bytes past the limit are dropped but still reported as written, because an error would end the
  // tool's run. With Remaining at 5, a write of 8 bytes keeps 5, and later writes keep none.
  const auto keep = static_cast<std::size_t>(
      std::clamp<std::int64_t>(Remaining, 0, static_cast<std::int64_t>(bytes.size())));
  Writer.append(bytes.substr(0, keep));
  Remaining -= static_cast<std::int64_t>(keep);
  return {};
}

std::vector<std::string> toolEnvironment(std::vector<std::string> inherited) {
  // Subversion converts path names to the locale's character set, so a UTF-8 locale is needed for
  // names such as "ż.txt" to come through unchanged.
  return base::WithLocale(std::move(inherited), "C.UTF-8");
}

base::Result<std::string> SVNLookSource::repositoryPath(const std::string& repo_id) const {
  if (!base::IsAbsolute(SVNLook) || !base::IsAbsolute(RepositoriesRoot)) {
    return base::Fail(ErrIncomplete);
  }
  if (!base::IsCanonicalUuid(repo_id)) return base::Fail(ErrInvalidID);
  const std::string root = base::CleanPath(RepositoriesRoot);
  const std::string dir = base::JoinPath(root, repo_id);
  // A root of "/" already ends in the separator; adding another would make "//", which no joined
  // path starts with.
  const std::string below = root == "/" ? "/" : root + "/";
  if (!dir.starts_with(below) || dir.substr(below.size()) != repo_id) {
    return base::Fail(ErrEscapes);
  }
  return dir;
}

SVNLookSource::ToolRun SVNLookSource::command(const base::Context& ctx,
                                              std::vector<std::string> args,
                                              base::Output stdout_to) const {
  // The stream callback holds a reference to this local, so the text is read only after run() has
  // returned.
  limitedWriter stderr_capture{{}, kStderrLimit};
  base::Command cmd;
  cmd.path = SVNLook;
  cmd.args = std::move(args);
  cmd.env = toolEnvironment(base::CurrentEnvironment());
  cmd.stdout_to = std::move(stdout_to);
  cmd.stderr_to = base::Output::Stream(
      [&stderr_capture](std::string_view bytes) { return stderr_capture.Write(bytes); });
  base::Result<base::CommandResult> result = cmd.run(ctx);
  ToolRun run;
  run.stderr_text = std::string(base::TrimSpace(stderr_capture.Writer));
  // Three outcomes are told apart: the run itself failed, the context ended, or the tool finished
  // and its own result decides. Output is kept only in the last case, and may come with a failure,
  // so callers test failure first.
  if (!result) {
    run.failure = result.error();
  } else if (!result->state.context_error.ok()) {
    run.failure = result->state.context_error;  // killed when the context ended
  } else {
    run.failure = result->error();
    run.stdout_data = std::move(result->stdout_data);
  }
  return run;
}

base::Result<std::int64_t> SVNLookSource::Head(const base::Context& ctx,
                                               const std::string& repo_id) const {
  base::Result<std::string> dir = repositoryPath(repo_id);
  if (!dir) return base::Fail(dir.error());
  ToolRun run = command(ctx, {"youngest", "--", *dir},
                        base::Output::Capture(std::numeric_limits<std::size_t>::max()));
  if (run.failure) return base::Fail(ToolFailure("svnlook youngest", run.failure, run.stderr_text));
  return ParseYoungest(run.stdout_data);
}

base::Result<base::Time> SVNLookSource::RevisionDate(const base::Context& ctx,
                                                     const std::string& repo_id,
                                                     std::int64_t revision) const {
  base::Result<std::string> dir = repositoryPath(repo_id);
  if (!dir) return base::Fail(dir.error());
  // Head gives 0 for an empty repository, and that value is refused here as it is in Cat and Tree;
  // a caller has to handle it before asking further.
  if (revision < 1) return base::Fail(ErrDateRevision);
  ToolRun run = command(ctx, {"date", "-r", std::to_string(revision), "--", *dir},
                        base::Output::Capture(std::numeric_limits<std::size_t>::max()));
  if (run.failure) return base::Fail(ToolFailure("svnlook date", run.failure, run.stderr_text));
  return ParseRevisionDate(run.stdout_data);
}

base::Error SVNLookSource::Cat(const base::Context& ctx, const std::string& repo_id,
                               const std::string& repo_path, std::int64_t revision,
                               const base::ByteSink& sink) const {
  base::Result<std::string> dir = repositoryPath(repo_id);
  if (!dir) return dir.error();
  // The path follows "--" in the arguments, so a file whose name starts with "-" is not read as an
  // option.
  if (revision < 1 || !canonicalRepoPath(repo_path)) return ErrCatRequest;
  // A refusing sink ends the copy: the pipe is closed and the run fails.
  ToolRun run = command(ctx, {"cat", "-r", std::to_string(revision), "--", *dir, repo_path},
                        base::Output::Stream(sink));
  if (run.failure) return ToolFailure("svnlook cat", run.failure, run.stderr_text);
  return {};
}

base::Result<TreeListing> SVNLookSource::Tree(const base::Context& ctx,
                                              const std::string& repo_id,
                                              const std::string& source_root,
                                              std::int64_t revision) const {
  base::Result<std::string> dir = repositoryPath(repo_id);
  if (!dir) return base::Fail(dir.error());
  if (revision < 1 || (source_root != "." && !canonicalRepoPath(source_root))) {
    return base::Fail(ErrTreeRequest);
  }
  std::vector<std::string> args = {"tree", "--full-paths", "-r", std::to_string(revision), "--",
                                   *dir};
  if (source_root != ".") args.push_back(source_root);
  // One byte past the limit tells an output at the limit from a longer one.
  ToolRun run = command(ctx, std::move(args), base::Output::Capture(kTreeOutputLimit + 1));
  if (run.failure) return base::Fail(ToolFailure("svnlook tree", run.failure, run.stderr_text));
  base::Result<TreeListing> listing = ParseTreeListing(run.stdout_data, source_root);
  if (!listing) return listing;
  // Only Files are sized; the names in Refused never reach svnlook as arguments.
  if (base::Error err = populateSizes(ctx, *dir, revision, listing->Files)) {
    return base::Fail(err);
  }
  return listing;
}

base::Result<std::int64_t> SVNLookSource::fileSize(const base::Context& ctx,
                                                   const std::string& repo_dir,
                                                   std::int64_t revision,
                                                   const std::string& path) const {
  // Neither argument is checked again: repo_dir comes from repositoryPath, and path has passed the
  // path rule in ParseTreeListing.
  ToolRun run = command(ctx, {"filesize", "-r", std::to_string(revision), "--", repo_dir, path},
                        base::Output::Capture(kFileSizeOutputLimit));
  if (run.failure) {
    return base::Fail(ToolFailure("svnlook filesize " + path, run.failure, run.stderr_text));
  }
  return ParseFileSize(path, run.stdout_data);
}

base::Error SVNLookSource::populateSizes(const base::Context& ctx, const std::string& repo_dir,
                                         std::int64_t revision,
                                         std::vector<TreeObject>& files) const {
  if (files.empty()) return {};
  auto [work, cancel] = base::WithCancel(ctx);
  std::mutex slot_mu;
  base::Error first;  // guarded by slot_mu
  {
    Handoff handoff(work);
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(files.size(), kSizeWorkers);
    for (std::size_t i = 0; i < count; ++i) {
      // The workers share files without a lock, which holds because each position is handed to one
      // worker and the vector is not resized meanwhile. The other locals are captured by
      // reference, so all workers are joined before this block ends.
      workers.emplace_back([&, work = work, cancel = cancel] {
        while (std::optional<std::size_t> position = handoff.take()) {
          TreeObject& file = files[*position];
          base::Result<std::int64_t> size = fileSize(work, repo_dir, revision, file.RepoPath);
          if (size) {
            file.Size = *size;
            continue;
          }
          bool stored = false;
          {
            std::lock_guard lock(slot_mu);
            if (first.ok()) {
              first = size.error();
              stored = true;
            }
          }
          // Only the worker that stored the first error cancels, and it does so after storing it.
          // Runs stopped by the cancellation fail as well, but cannot replace the real cause.
          if (stored) cancel();
          return;
        }
      });
    }
    for (std::size_t position = 0; position < files.size(); ++position) {
      // If every worker has left after a failure, nobody takes the offer; the cancelled work is
      // what ends the wait.
      if (!handoff.offer(position) || work.done()) break;
    }
    handoff.close();
    for (std::jthread& worker : workers) worker.join();
  }
  cancel();
  // The workers are joined, so first needs no lock here. The caller's context is still asked,
  // because it may end between two runs: no worker then reports an error, yet some sizes are
  // unset.
  if (first) return first;
  return ctx.err();
}

}  // namespace torvex::publicshares::authority
