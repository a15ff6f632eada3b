// The native helper runner of execClient: one command at a time per
// client, inside the process-wide budget, with its receipt checked.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/path.hpp"
#include "internal/nativeruntime/runtime.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/native_budget.hpp"
#include "pkg/client/native_failure.hpp"
#include "pkg/client/native_output.hpp"
#include "pkg/client/native_pull.hpp"
#include "pkg/client/native_trace.hpp"
#include "pkg/client/ssh.hpp"

namespace torvex::client {

namespace {

const char* const kMutatingVerbs[] = {"lock", "commit", "unlock", "remote-tree-move", "remote-file-delete"};
const char* const kPullVerbs[] = {"update", "checkout", "fetch-file"};
constexpr std::string_view kPullPauseFeature = "pull_pause_v1";

// The array reference fixes the length at five, so adding a verb to kMutatingVerbs means changing
// it here too. The three pull verbs need their own function for the same reason.
bool OneOf(const std::string& verb, const char* const (&list)[5]) {
  return std::find(std::begin(list), std::end(list), verb) != std::end(list);
}
bool IsPullVerb(const std::string& verb) {
  return std::find(std::begin(kPullVerbs), std::end(kPullVerbs), verb) != std::end(kPullVerbs);
}

// What a command holds, given back in the reverse order of taking.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Runs on every return path of the owner, so an early failure gives back just what was taken up
  // to then.
  ~Held() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void then(std::function<void()> give_back) { steps_.push_back(std::move(give_back)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Puts the context's error beside the process error unless it is already in there, so a passed
// deadline is neither reported twice nor lost behind an exit status.
base::Error JoinDistinct(const base::Error& process, const base::Error& ctx) {
  if (!ctx || process.is(ctx)) return process;
  return base::Error::Join({process, ctx});
}

}  // namespace

// nativeCommandInput calls this before it checks args, so an empty list has to be handled here. An
// empty function means there is nothing to finish.
std::function<void()> execClient::mutationBarrier(const std::vector<std::string>& args) {
  if (args.empty() || !beginMutation || !OneOf(args.front(), kMutatingVerbs)) return {};
  return beginMutation();
}

base::Result<std::optional<runtime::PullPauseSignal>> execClient::pullSignal(const base::Context& ctx,
                                                                             const std::string& verb) {
  // A signal is returned only for a pull verb whose context carries one. One that has already
  // fired ends the command before the probe or any process starts.
  std::optional<runtime::PullPauseSignal> signal = runtime::PullPauseFrom(ctx);
  if (!signal || !IsPullVerb(verb)) return std::optional<runtime::PullPauseSignal>();
  if (signal->fired.done()) return base::Fail(ErrPullPaused);
  if (base::Error err = nativeRequireFeature(ctx, std::string(kPullPauseFeature))) return base::Fail(err);
  return signal;
}

base::Error execClient::nativeRequireFeature(const base::Context& ctx, const std::string& feature) {
  // The client's own cache goes before the process-wide one. The probe runs through
  // nativeCommandInput with --version, which is neither a mutating nor a pull verb, so it passes
  // no barrier and can't ask for a feature again.
  nativeFeatureCache& cache = featureCache ? *featureCache : nativeFeatures;
  base::Result<std::set<std::string>> features =
      cache.get(ctx, nativeSVNPath, [this](const base::Context& probe_ctx) {
        return nativeCommandInput(probe_ctx, "", timeout_, std::nullopt, {"--version"});
      });
  if (!features) return features.error();
  if (!features->contains(feature)) {
    return base::Errorf("native SVN helper lacks {}; upgrade helper before mutation", feature);
  }
  return {};
}

base::Result<base::json::Value> execClient::nativeCommandInput(const base::Context& ctx,
                                                               const std::string& dir,
                                                               base::Duration limit,
                                                               const std::optional<std::string>& input,
                                                               const std::vector<std::string>& args) {
  Held held;
  // Taken first and so given back last: the mutation is finished only after the run is over and
  // the slot and lock are released.
  if (std::function<void()> finish = mutationBarrier(args)) held.then(std::move(finish));
  if (!base::IsAbsolute(nativeSVNPath) || (!dir.empty() && !base::IsAbsolute(dir)) || args.empty()) {
    return base::Fail(base::Errorf("native SVN: invalid executable, directory or command"));
  }
  const std::string& verb = args.front();
  // May run the --version probe, which takes mu and a process slot itself, so it has to be over
  // before either is taken below.
  base::Result<std::optional<runtime::PullPauseSignal>> signal = pullSignal(ctx, verb);
  if (!signal) return base::Fail(signal.error());

  const base::Context traced = nativeTraceOperation(ctx, verb);
  std::shared_ptr<const bool> remote_marker = ctx.value<nativeRemoteContextKey>();
  const bool remote = remote_marker && *remote_marker;

  // The client's lock comes before the slot, so a second command of the same client queues here
  // without using up part of the shared budget.
  auto client_wait = nativeTraceSpan(traced, "client_wait", remote);
  // Unlocked by `held`, in its turn among the other resources.
  mu.lock();
  client_wait({});
  held.then([this] { mu.unlock(); });

  auto budget_wait = nativeTraceSpan(traced, "budget_wait", remote);
  base::Result<nativeProcessBudget::Release> slot = nativeProcesses.acquire(traced, remote);
  budget_wait(slot ? base::Error() : slot.error());
  if (!slot) {
    return base::Fail(base::Wrapf(slot.error(), "native SVN {} waiting for process slot: {}", verb));
  }
  held.then(*slot);

  // The limit starts after both waits, so time spent queueing is not taken from the command's own
  // run.
  auto [command_ctx, cancel] = base::WithTimeout(traced, limit);
  held.then(cancel);

  // The mailbox gets cancel so that it can end a run whose helper doesn't heed the pause. That
  // cancels command_ctx but leaves traced alone, which the check after the run relies on.
  base::Result<nativeMailbox> mailbox = nativePullMailbox(command_ctx, *signal, cancel);
  if (!mailbox) return base::Fail(mailbox.error());
  held.then(mailbox->finish);

  base::Command cmd;
  cmd.path = nativeSVNPath;
  cmd.args = args;
  // The last kill is aimed at the whole group and comes before the reap, while the leader's pid
  // can't yet be reused for another process.
  cmd.own_process_group = true;
  cmd.wait_delay = kNativeWaitDelay;
  cmd.before_reap = finalGroupKill;
  // Only nullopt leaves stdin unset; an empty string is still passed as input.
  if (input) cmd.stdin_from = base::Input::Bytes(*input);

  base::Result<nativeruntime::Release> pin = nativeruntime::PinCommand(cmd);
  if (!pin) return base::Fail(pin.error());
  held.then(*pin);

  cmd.dir = dir;
  // Inherited pull variables are stripped before this command's own mailbox variables go in. The
  // other way round, the helper could lose its mailbox.
  std::vector<std::string> env =
      withoutPullEnvironment(svnProcessEnvironment(base::CurrentEnvironment(), sshCommand));
  env.insert(env.end(), mailbox->env.begin(), mailbox->env.end());
  cmd.env = std::move(env);

  nativeOutput out(nativeListingLimit);
  nativeOutput err_out(nativeReceiptLimit);
  base::ByteSink err_sink = [&err_out](std::string_view b) { return err_out.Write(b); };
  std::unique_ptr<progressSplitter> splitter;
  std::shared_ptr<const ProgressCallback> progress = ctx.value<commitProgressKey>();
  if (progress && *progress && std::find(args.begin(), args.end(), "--progress") != args.end()) {
    // The splitter is given the plain sink and then takes its place, so progress lines go to the
    // callback and the rest still reaches err_out.
    splitter = std::make_unique<progressSplitter>(*progress, err_sink);
    err_sink = [&splitter](std::string_view b) { return splitter->Write(b); };
  }
  cmd.stdout_to = base::Output::Stream([&out](std::string_view b) { return out.Write(b); });
  cmd.stderr_to = base::Output::Stream(err_sink);

  auto process_span = nativeTraceSpan(traced, "process", remote);
  base::Result<base::CommandResult> ran = cmd.run(command_ctx);
  const base::Error process_err =
      JoinDistinct(ran ? ran->error() : ran.error(), command_ctx.err());
  process_span(process_err);

  // Ends the mailbox before its flags are read. held calls finish again on return, so it must
  // stand being called twice.
  mailbox->finish();
  if (splitter) (void)splitter->flush();

  const bool truncated = out.truncated() || err_out.truncated();
  // Output cut at its limit fails the command even after a clean exit, since the receipt may be
  // incomplete.
  if (process_err || truncated) {
    // A stop counts as a pause only if the caller's context is still live and the pause was
    // requested. Then either the mailbox forced it, which shows as a cancel and not as a passed
    // deadline, or the helper's own output says it was cancelled. Otherwise the failure stands.
    if (!traced.done() && mailbox->requested->load()) {
      const bool paused = (mailbox->forced->load() && command_ctx.err().is(base::ErrCanceled)) ||
                          nativePullCancelled(out.data());
      if (paused) return base::Fail(ErrPullPaused);
    }
    return base::Fail(nativeFault(verb, process_err, truncated, out.data(), err_out.data()));
  }
  return decodeNativeReceipt(verb, out.data(), err_out.data());
}

base::Result<base::json::Value> execClient::nativeRun(const base::Context& ctx, const std::string& wc,
                                                      const std::vector<std::string>& args) {
  if (!base::IsAbsolute(nativeSVNPath) || !base::IsAbsolute(wc)) {
    return base::Fail(base::Errorf("native SVN: explicit absolute executable and WC required"));
  }
  return nativeCommandInput(ctx, wc, std::min(timeout_, kNativeLocalTimeout), std::nullopt, args);
}

base::Result<base::json::Value> execClient::nativeRemoteInput(const base::Context& ctx,
                                                              const std::string& wc,
                                                              const std::optional<std::string>& input,
                                                              const std::vector<std::string>& args) {
  const base::Error no_ssh =
      base::Errorf("svn+ssh transport requires an installation identity and pinned known_hosts");
  if (sshCommand.empty() && std::any_of(args.begin(), args.end(), IsSSHURL)) return base::Fail(no_ssh);
  if (!wc.empty()) {
    // The URL of a working copy is not among the args, so it is looked up to apply the same ssh
    // rule. The lookup is a full command of its own, finished before the main one takes the lock.
    base::Result<nativeInfoEntry> info = nativeInfo(ctx, wc, "");
    if (!info) return base::Fail(info.error());
    if (sshCommand.empty() && IsSSHURL(info->URL)) return base::Fail(no_ssh);
  }
  const base::Context marked =
      ctx.with_value<nativeRemoteContextKey>(std::make_shared<const bool>(true));
  return nativeCommandInput(marked, wc, timeout_, input, args);
}

base::Result<nativeInfoEntry> execClient::nativeInfo(const base::Context& ctx, const std::string& wc,
                                                     const std::string& rel) {
  std::vector<std::string> args = {"info", "--inspect-wc", wc};
  // By the usual convention -- ends the options, so a path that begins with a dash is taken as a
  // path.
  if (!rel.empty()) args.insert(args.end(), {"--", rel});
  base::Result<base::json::Value> receipt = nativeRun(ctx, wc, args);
  if (!receipt) return base::Fail(receipt.error());
  return parseNativeInfo(*receipt);
}

base::Error execClient::CatTo(const base::Context& ctx, const std::string& url,
                              const std::string& out_path) {
  if (nativeSVNPath.empty()) return base::Errorf("native cat is not enabled on this platform");
  base::Result<base::json::Value> receipt =
      nativeRemoteInput(ctx, "", std::nullopt, {"cat", "--url", url, "--out", out_path});
  if (!receipt) return receipt.error();
  base::Result<std::int64_t> bytes = parseNativeBytes(*receipt);
  if (!bytes) return bytes.error();
  struct stat st {};
  if (::stat(out_path.c_str(), &st) != 0) return base::SystemError("stat " + out_path, errno);
  // The receipt is checked against the file itself: a claim of 10 bytes for a file of 9 is an
  // error, as is a target that is not a regular file.
  if (!S_ISREG(st.st_mode) || st.st_size != *bytes) {
    return base::Errorf("native cat size does not match receipt");
  }
  return {};
}

}  // namespace torvex::client
