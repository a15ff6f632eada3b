/*
 * Starts the authority in a fixed order, then parks the main thread until the mail child ends, the
 * HTTP server ends or a signal arrives. Worker threads report through one shared Events record,
 * and the main thread alone decides from it which ending counts. Start-up steps that need undoing
 * register it in Cleanups, so a failure halfway and a normal stop unwind along the same path,
 * newest step first. Requests reach the resolver through the backchannel server, and the resolver
 * passes its writes through the storage gate. The maintenance check is a separate short path that
 * loads the configuration, prints one status line and starts none of this.
 */
#include "internal/servertool/public_authority.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/command.hpp"
#include "base/flags.hpp"
#include "base/path.hpp"
#include "base/signal_context.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/authority/svnlook_source.hpp"
#include "public-shares/authority/tree_cache.hpp"
#include "public-shares/backchannel/http_server.hpp"
#include "public-shares/backchannel/server.hpp"
#include "public-shares/backchannel/socket.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/recipientotp/service.hpp"
#include "public-shares/storage/activity.hpp"
#include "public-shares/storage/maintenance.hpp"
#include "public-shares/storage/maintenance_status.hpp"
#include "public-shares/storage/owner.hpp"
#include "public-shares/storage/staging.hpp"

namespace torvex::servertool {

namespace {

namespace ps = publicshares;

constexpr const char* kLabel = "torvex-public-authority";
constexpr const char* kMailer = "/usr/local/libexec/torvex/torvex-mail";
constexpr std::size_t kTreeCacheEntries = 256;
constexpr std::ptrdiff_t kFetchSlots = 2;
constexpr base::Duration kGatePrepareTime = std::chrono::seconds(15);
// How long a mailer exit waits for a signal that would explain it. Without the pause, an ordinary
// stop of the whole process group could be reported as a mailer failure and exit 1 instead of 0.
constexpr base::Duration kSignalGrace = std::chrono::milliseconds(250);

// Shared by the service and the maintenance check, so a configuration with public shares switched
// off makes both exit with 1 rather than idle or report an empty status.
base::Result<serverconfig::Config> loadEnabled(const std::string& path) {
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(path, serverconfig::SecretPublicShares);
  if (!config) return config;
  if (!config->PublicShares.Enabled) {
    return base::Fail(base::Error::New("public shares are disabled"));
  }
  return config;
}

// A configured svnlook wins; otherwise it is looked for beside svnadmin, so
// /usr/local/bin/svnadmin gives /usr/local/bin/svnlook. The result may still be relative, which
// run refuses.
std::string svnlookPath(const serverconfig::RepositoryFile& repos) {
  if (!repos.SVNLookBinary.empty()) return repos.SVNLookBinary;
  return base::JoinPath(base::DirPath(repos.SVNAdminBinary), "svnlook");
}

// Lists the promises and paths that run hands to Validate. Any new file, directory or program the
// service comes to use belongs here too, with the narrowest mode that works: the working copy and
// the repositories are read-only, while the state and staging roots also allow writing and
// creation.
obsandbox::Profile serviceProfile(const serverconfig::Config& config, const std::string& state_root,
                                  const std::string& staging_root, const std::string& svnlook) {
  const std::string& act = config.Activation.Root;
  obsandbox::Profile p{
      "torvex-public-authority",
      "stdio rpath wpath cpath fattr flock proc exec prot_exec unix inet",
      {{"capacity-policy", act + "/" + storagewatch::kPolicyFile, "r"},
       {"capacity-writer-lock", act + "/" + storagewatch::kGateLockFile, "rw"},
       {"capacity-writer-acknowledgements", act + "/" + storagewatch::kWritersDirectory, "rwc"},
       {"state-observation", act + "/" + storagewatch::kObservationDirectory, "rwc"},
       {"public-share-state", state_root, "rwc"},
       {"service-working-copy", config.Activation.ServiceWorkingCopy, "r"},
       {"repositories", config.Repositories.Root, "r"},
       {"authority-staging", staging_root, "rwc"},
       {"svnlook", svnlook, "rx"},
       {"null-device", "/dev/null", "rw"},
       {"loader", "/usr/libexec/ld.so", "rx"},
       {"loader-hints", "/var/run/ld.so.hints", "r"},
       {"system-libraries", "/usr/lib", "r"},
       {"local-libraries", "/usr/local/lib", "r"}}};
  if (config.PublicShares.BackchannelNetwork == "unix") {
    p.Paths.push_back({"backchannel-socket", config.PublicShares.BackchannelAddress, "rwc"});
  }
  return p;
}

// The first of the three events the service waits for.
struct Events {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  // Having a value is what marks the event; the error inside may itself be empty. A child that
  // exits cleanly therefore still wakes the main thread, and the same holds for server.
  std::optional<base::Error> mailer;  // the child ended: its exit error
  std::optional<base::Error> server;  // the HTTP server ended by itself
  bool signalled = false;
};

// The mail child: started from the main thread, so that its parent-death
// signal follows the process rather than a passing thread.
class Mailer {
 public:
  base::Error Start(const std::string& config_path, Events& events) {
    base::Command cmd;
    cmd.path = kMailer;
    cmd.args = {"-config", config_path, "public-loop"};
    cmd.env = base::CurrentEnvironment();
    cmd.stdin_from = base::Input::Null();
    cmd.stdout_to = base::Output::ToFd(STDOUT_FILENO);
    cmd.stderr_to = base::Output::ToFd(STDERR_FILENO);
    cmd.parent_death_signal = SIGKILL;
    // Runs before the child is reaped, while its pid still belongs to it. Once exited_ is set,
    // Stop no longer signals that number, which the system may by then have given to another
    // process.
    cmd.before_reap = [this](pid_t) {
      std::lock_guard lock(mu_);
      exited_ = true;
    };
    base::Result<base::Process> started = cmd.start(base::Background());
    if (!started) return started.error().wrap("start public share mailer");
    pid_ = started->pid();
    // The watcher owns the process handle but holds events by reference, so it has to be joined
    // before events is destroyed. Stop or MarkStopped does that, and run declares events ahead of
    // the mailer.
    watcher_ = std::thread([&events, process = std::move(*started)]() mutable {
      base::Result<base::ProcessState> state = process.wait();
      base::Error result = state ? base::ExitError(*state) : state.error();
      std::lock_guard lock(events.mu);
      events.mailer = result;
      events.changed.notify_all();
    });
    return {};
  }
  // Kills the child unless it has already been reaped, and waits for it.
  void Stop() {
    // Makes a second call harmless: run stops the mailer itself on some endings and the registered
    // clean-up step then calls Stop again. The flag has no lock because the main thread alone uses
    // it.
    if (stopped_) return;
    stopped_ = true;
    {
      // The lock covers the check and the kill together, so the child cannot be reaped between
      // them. It is released before the join because before_reap takes it too, and the watcher
      // could not finish while it was held.
      std::lock_guard lock(mu_);
      if (!exited_ && pid_ > 0) ::kill(pid_, SIGKILL);
    }
    if (watcher_.joinable()) watcher_.join();
  }
  // For a child whose exit has already been reported: joins the watcher without sending a signal,
  // and turns the later Stop from the clean-up into a no-op.
  void MarkStopped() {
    stopped_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  std::mutex mu_;  // guards exited_
  bool exited_ = false;
  pid_t pid_ = -1;
  bool stopped_ = false;
  std::thread watcher_;
};

// Clean-up steps, run in reverse order of registration.
class Cleanups {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      // The step is taken off the list before it is called, so it runs once even if Run is called
      // again, and the destructor then finds nothing left to do.
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  ~Cleanups() { Run(); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Returns an empty error only for a stop by signal; a start that fails, a mailer that ends or a
// server that ends gives an error. Locals are destroyed in reverse, so cleanups goes first and its
// steps still find everything declared above it alive.
base::Error run(const std::string& config_path, std::ostream& err) {
  // Everything the clean-up steps touch is declared before them, so that
  // it outlives them whichever way the start ends.
  std::optional<ps::storage::Owner> owner;
  ps::storage::Activity activity;
  std::optional<ps::backchannel::Listening> listening;
  Events events;
  Mailer mailer;
  storagewatch::Gate gate;
  auto store = std::make_shared<ps::channel::Store>();
  auto otp = std::make_shared<ps::recipientotp::Service>();
  ps::storage::Staging staging;
  std::mutex report_mu;  // one log line at a time
  ps::storage::Maintenance maintenance;
  std::function<void()> stop_maintenance;
  ps::authority::TreeCache trees(kTreeCacheEntries);
  auto source = std::make_shared<ps::authority::SVNLookSource>();
  ps::authority::Resolver resolver;
  ps::backchannel::FetchSlots slots(kFetchSlots);
  const ps::backchannel::ResolverAuthority authority(resolver);
  const ps::backchannel::Server server{&authority, &slots};
  std::optional<ps::backchannel::HTTPServer> http;
  std::thread serving;
  base::EndCallback on_signal;
  Cleanups cleanups;

  // Ends on a signal or when cancel is called, whichever comes first. Being registered first,
  // cancel is the last clean-up step to run.
  auto [ctx, cancel] = base::WithCancel(base::SignalContext());
  cleanups.Add(cancel);

  base::Result<serverconfig::Config> loaded = loadEnabled(config_path);
  if (!loaded) return loaded.error();
  const serverconfig::Config& config = *loaded;
  const serverconfig::PublicSharesFile& shares = config.PublicShares;
  const std::string state_root = shares.EffectiveStateRoot(config.Repositories.ResultsRoot);
  const std::string staging_root = shares.EffectiveAuthorityStagingRoot();
  for (const std::string& root : {state_root, staging_root}) {
    if (base::Error e = durable::MkdirAll(root, 0700)) return e;
  }

  base::Result<ps::storage::Owner> owned = ps::storage::Own(staging_root);
  if (!owned) return owned.error();
  owner.emplace(std::move(*owned));
  cleanups.Add([&] { (void)owner->Close(); });

  // Sits between the owner and the listener, so on the way out the server is closed and joined
  // first, then running activity is waited for, and only then is ownership of the staging root
  // given up.
  cleanups.Add([&] { activity.StopAndWait(); });

  if (shares.BackchannelNetwork != "unix") {
    return base::Error::New(
        "backchannel requires unix; migrate TCP to OpenSSH Unix socket forwarding");
  }
  base::Result<ps::backchannel::Listening> listened =
      ps::backchannel::ListenUnix(shares.BackchannelAddress, shares.BackchannelSocketGroup);
  if (!listened) return listened.error();
  listening.emplace(std::move(*listened));
  cleanups.Add([&] { listening->cleanup(); });

  // Started only once the socket is listening, so a failure up to there leaves no child behind.
  // Any early return after the next line kills the child through the clean-up.
  if (base::Error e = mailer.Start(config_path, events)) return e;
  cleanups.Add([&] { mailer.Stop(); });

  const std::string svnlook = svnlookPath(config.Repositories);
  if (!base::IsAbsolute(svnlook)) return base::Error::New("svnlook path must be absolute");

  gate.Root = config.Activation.Root;
  {
    // Derived from ctx, so a signal during start also cuts the preparation short instead of
    // waiting out the 15 seconds.
    auto [prepare_ctx, done] = base::WithTimeout(ctx, kGatePrepareTime);
    base::Error prepared = gate.Prepare(prepare_ctx);
    done();
    if (prepared) return prepared;
  }
  if (base::Error e =
          obsandbox::Validate(serviceProfile(config, state_root, staging_root, svnlook))) {
    return e;
  }

  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = config.Activation.ServiceWorkingCopy;
  store->Root = state_root;
  store->Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
  otp->Root = base::JoinPath(state_root, "recipient-otp");
  otp->Key = config.PublicShareZizuzKey;
  otp->Channels = store;
  otp->Outbox.Root = base::JoinPath(state_root, "outbox");
  otp->SendsPerInvitation = shares.RecipientOTPSendsPerInvitation;
  otp->SendsPerChannel = shares.RecipientOTPSendsPerChannel;
  staging.Root = staging_root;
  base::Result<base::Duration> interval = ps::storage::CleanupInterval(shares.CleanupInterval);
  if (!interval) return interval.error();
  maintenance.Root = staging_root;
  maintenance.Interval = *interval;
  // Both sweeps run whatever the first one returns, so a failure in staging does not keep expired
  // recipient codes from being handled. Their tallies are added and their errors joined into one
  // outcome.
  maintenance.Sweep = [&](const base::Context& c, base::Time now) {
    ps::storage::SweepOutcome staged = staging.Sweep(c, now);
    ps::storage::SweepOutcome codes = otp->Sweep(c, now);
    staged.first.Add(codes.first);
    return ps::storage::SweepOutcome{staged.first,
                                     base::Error::Join({staged.second, codes.second})};
  };
  maintenance.Report = [&](const base::Error& e) {
    // Shares its mutex with resolver.Log below, since maintenance and request handling may write
    // to the same stream at the same moment.
    std::lock_guard lock(report_mu);
    err << kLabel << " maintenance: " << e.text() << "\n";
    err.flush();
  };
  stop_maintenance = maintenance.Start(ctx);
  cleanups.Add([&] { stop_maintenance(); });

  source->SVNLook = svnlook;
  source->RepositoriesRoot = config.Repositories.Root;
  resolver.WritesHeld = [&gate] { return gate.Held(); };
  resolver.WithWrites = [&gate](const base::Context& c, const std::function<base::Error()>& op) {
    return gate.WithWriter(c, op);
  };
  // A plain pointer to a local, as is Trees below. Both objects are declared before cleanups and
  // so stay valid until the serving thread has been joined.
  resolver.Staging = &staging;
  resolver.Channels = store;
  resolver.Source = source;
  resolver.Trees = &trees;
  resolver.Log = [&](const std::string& line) {
    std::lock_guard lock(report_mu);
    err << kLabel << ": " << line << "\n";
    err.flush();
  };
  resolver.ZizuzKey = config.PublicShareZizuzKey;
  resolver.StagingRoot = staging_root;
  resolver.MaxLeafSize = shares.EffectiveMaxLeafSize();
  resolver.RecipientOTP = otp;
  base::Result<std::set<uid_t>> peers =
      ps::backchannel::AllowedPeers(shares.BackchannelSocketGroup);
  if (!peers) return peers.error();
  // Ties requests to the activity object that the clean-up stops and waits for. The peers come
  // from the same socket group that was given to ListenUnix.
  http.emplace(ps::backchannel::Guarded(activity, server), ps::backchannel::HTTPLimits{},
               std::move(*peers));

  serving = std::thread([&] {
    base::Error e = http->Serve(*listening->listener);
    std::lock_guard lock(events.mu);
    events.server = e;
    events.changed.notify_all();
  });
  // Close has to come before join, because the thread sits in Serve until the server is closed. On
  // the signal and mailer endings this is a second Close.
  cleanups.Add([&] {
    http->Close();
    serving.join();
  });
  // Hooked to the signal context itself and not to ctx, so that the cancel calls below are not
  // mistaken for a signal.
  on_signal = base::SignalContext().after_end([&] {
    std::lock_guard lock(events.mu);
    events.signalled = true;
    events.changed.notify_all();
  });

  std::unique_lock lock(events.mu);
  // The predicate is tested before sleeping, so an event posted during start, such as a mailer
  // that died at once, is not missed. A signal outranks the other two, and the mailer outranks the
  // server when both have ended.
  events.changed.wait(lock, [&] { return events.mailer || events.server || events.signalled; });
  if (events.mailer && !events.signalled) {
    // A service manager stops the whole process group: the child may end
    // by the same signal an instant before this process sees it.
    events.changed.wait_for(lock, kSignalGrace, [&] { return events.signalled; });
  }
  if (events.mailer && !events.signalled) {
    // The error is copied out before unlocking. The lock must be gone before the server is closed
    // and joined, since the serving thread needs it to post its own result.
    const base::Error ended = *events.mailer;
    lock.unlock();
    cancel();
    mailer.MarkStopped();
    http->Close();
    if (ended) return base::Error::Wrapping(ended, "public share mailer: " + ended.text());
    // A mailer that exits without error is still a failure here, because the service is not meant
    // to run without it.
    return base::Error::New("public share mailer: public share mailer stopped");
  }
  if (events.server && !events.signalled) {
    const base::Error ended = *events.server;
    lock.unlock();
    cancel();
    mailer.Stop();
    return ended ? ended : base::Error::New("backchannel server stopped");
  }
  lock.unlock();
  http->Close();
  mailer.Stop();
  return {};
}

// Prints the status as one JSON line even when the check itself fails, and then returns that
// failure, so a caller gets both the details on out and exit code 1.
base::Error checkMaintenance(const std::string& config_path, std::ostream& out) {
  base::Result<serverconfig::Config> config = loadEnabled(config_path);
  if (!config) return config.error();
  base::Result<base::Duration> interval =
      ps::storage::CleanupInterval(config->PublicShares.CleanupInterval);
  if (!interval) return interval.error();
  const std::string staging_root = config->PublicShares.EffectiveAuthorityStagingRoot();
  if (base::Error e = obsandbox::Validate({"torvex-authority-maintenance-check",
                                           "stdio rpath",
                                           {{"maintenance-status", staging_root, "r"}}})) {
    return e;
  }
  auto [status, checked] =
      ps::storage::CheckMaintenance(staging_root, *interval, base::Clock::SystemNow());
  base::Result<std::string> line = base::json::EncodeCompact(status);
  if (!line) return line.error();
  out << *line << "\n";
  out.flush();
  // Tested after the flush, because buffered output may report a failed write only then.
  if (!out) return base::Error::New("write maintenance status: output failed");
  return checked;
}

}  // namespace

int RunPublicAuthority(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Called for its effect, with the result dropped: the signals must be taken over before run
  // starts the mailer's watcher thread. Later calls in run rely on this one having come first.
  base::SignalContext();
  base::FlagSet flags(kLabel);
  std::string* config_path = flags.string_flag("config", std::string(serverconfig::kDefaultPath),
                                               "Torvex server configuration");
  bool* check =
      flags.bool_flag("check-maintenance", false,
                      "check private staging maintenance status without starting the service");
  flags.set_output([&err](std::string_view text) { err << text; });
  if (flags.parse(args)) {
    err.flush();
    return 2;
  }
  base::Error failure = *check ? checkMaintenance(*config_path, out) : run(*config_path, err);
  if (failure) {
    err << kLabel << ": " << failure.text() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace torvex::servertool
