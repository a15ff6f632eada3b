/*
 * Runs the program from its arguments to its exit status. Main either prints the maintenance
 * status or sets up FastCGI and calls run, which brings up the cache owner, sockets, background
 * threads and server in turn. After a part is up, its undo step is pushed, so an early error and a
 * normal end share one way down, in reverse order. The server thread and the end of the context
 * both report through a shared Ending, and run waits there for the first of them.
 */
#include "public-shares/linkservice/service.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/signal_context.hpp"
#include "base/time.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "public-shares/linkservice/config.hpp"
#include "public-shares/linkservice/handler.hpp"
#include "public-shares/linkservice/listeners.hpp"
#include "public-shares/linkservice/wrappers.hpp"
#include "public-shares/storage/activity.hpp"
#include "public-shares/storage/maintenance.hpp"
#include "public-shares/storage/maintenance_status.hpp"
#include "public-shares/storage/owner.hpp"

namespace torvex::publicshares::linkservice {

namespace {

constexpr char kLabel[] = "torvex-links";

// Undo steps of the start-up, run last first.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs on each return from run, whether a start-up error or the normal end. A step that needs
  // another part still alive has to be pushed after that part's own step.
  ~Undo() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Whole lines on standard error from any thread.
class Reporter {
 public:
  explicit Reporter(std::ostream& err) : err_(err) {}
  void Line(const std::string& text) {
    std::lock_guard lock(mu_);
    err_ << text << '\n';
    err_.flush();
  }

 private:
  std::mutex mu_;  // guards err_
  std::ostream& err_;
};

// The end of the server task or of the service context, whichever first.
struct Ending {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  // Empty until ServeFastCGI has returned; a value holding no error means it returned without one.
  std::optional<base::Error> server;
  bool stopping = false;
};

obsandbox::Profile serviceProfile(const Runtime& runtime) {
  obsandbox::Profile profile{kLabel, "stdio rpath wpath cpath fattr flock unix inet", {}};
  const std::vector<std::string> paths = SandboxPaths(runtime);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    profile.Paths.push_back({fmt::format("runtime-{}", i), paths[i], "rwc"});
  }
  return profile;
}

}  // namespace

base::Error run(const base::Context& signals, const std::string& config_path, std::ostream& err,
                const PagesFactory& pages) {
  // Everything the undo steps touch is declared before them.
  auto reporter = std::make_shared<Reporter>(err);
  std::optional<storage::Owner> owner;
  auto activity = std::make_shared<storage::Activity>();
  std::optional<Listening> fastcgi;
  std::optional<Listening> bans;
  std::thread sweeper;
  std::thread ban_task;
  storage::Maintenance maintenance;
  std::thread server;
  auto ending = std::make_shared<Ending>();
  base::EndCallback on_end;
  // Declared after the variables its steps refer to, so it is destroyed before them. Locals
  // declared further down are already gone when the steps run, so a step must hold its own copy of
  // those.
  Undo undo;

  auto [ctx, cancel] = base::WithCancel(signals);
  undo.Push(cancel);

  base::Result<Runtime> loaded = load(config_path, true);
  if (!loaded) return loaded.error().wrap("config");
  auto runtime = std::make_shared<const Runtime>(std::move(*loaded));
  const Config& config = runtime->Config;

  if (config.cache.enabled) {
    base::Result<storage::Owner> owned = storage::Own(config.cache.root);
    if (!owned) return owned.error();
    owner = std::move(*owned);
    undo.Push([&owner] { (void)owner->Close(); });
  }
  // Pushed after the owner's step and therefore run before it: the activity is stopped while the
  // cache root is still owned.
  undo.Push([activity] { activity->StopAndWait(); });

  base::Result<Listening> listening = ListenFastCGI(*runtime);
  if (!listening) return listening.error().wrap("fastcgi listener");
  fastcgi = std::move(*listening);
  undo.Push([&fastcgi] { fastcgi->cleanup(); });

  base::Result<Listening> ban_listening = ListenAbuse(*runtime);
  if (!ban_listening) return ban_listening.error();
  bans = std::move(*ban_listening);
  undo.Push([&bans] { bans->cleanup(); });

  // Checked after the sockets are made but before this function starts its first thread, so a
  // failure only has to undo what is listed above.
  if (base::Error e = obsandbox::Validate(serviceProfile(*runtime))) return e.wrap("sandbox");

  sweeper = std::thread([runtime, ctx = ctx] { runtime->Abuse->Maintain(ctx); });
  // Maintain is given this context to end by, so cancel has to come before join.
  undo.Push([&sweeper, cancel = cancel] {
    cancel();
    sweeper.join();
  });

  if (bans->listener) {
    ban_task = std::thread([runtime, ctx = ctx, listener = bans->listener] {
      ServeAbuse(*runtime, ctx, listener);
    });
    // Runs before the sweeper's step cancels the context, so closing the listener must itself end
    // the thread. The cleanup pushed earlier closes the listener again, so Close has to bear a
    // second call.
    undo.Push([&ban_task, listener = bans->listener] {
      listener->Close();
      ban_task.join();
    });
  }

  if (config.cache.enabled) {
    maintenance.Root = config.cache.root;
    maintenance.Interval = runtime->CleanupInterval;
    maintenance.Sweep = [store = runtime->Store](const base::Context& c, base::Time now) {
      return store->Sweep(c, now);
    };
    maintenance.Report = [reporter](const base::Error& e) {
      reporter->Line(fmt::format("{} maintenance: {}", kLabel, e.text()));
    };
    // Start returns the function that stops maintenance. Being pushed last, it runs first, well
    // before the cache owner is closed.
    undo.Push(maintenance.Start(ctx));
  }

  // Request threads may outlive this function on connections the web
  // server keeps open: what they use is shared, not borrowed.
  HTTPHandler inner;
  if (pages) {
    inner = pages(*runtime);
  } else {
    auto web = std::make_shared<const web::Handler>(Handler(*runtime));
    inner = [web](base::HTTPRequest& r, base::HTTPResponse& w) { web->ServeHTTP(w, r); };
  }
  // The panic guard is the outer layer, so it covers the activity wrapper as well as the pages.
  HTTPHandler handler =
      WithPanicGuard(WithActivity(activity, ctx, std::move(inner)),
                     [reporter](const std::string& report) { reporter->Line(report); });
  server = std::thread([ending, listener = fastcgi->listener, handler = std::move(handler)] {
    base::Error e = ServeFastCGI(listener, handler);
    std::lock_guard lock(ending->mu);
    ending->server = e;
    ending->changed.notify_all();
  });
  on_end = ctx.after_end([ending] {
    std::lock_guard lock(ending->mu);
    ending->stopping = true;
    ending->changed.notify_all();
  });

  // The condition is tested under the mutex before the first wait, so a server that failed at once
  // is not missed.
  std::unique_lock lock(ending->mu);
  ending->changed.wait(lock, [&] { return ending->server.has_value() || ending->stopping; });
  // When both have happened, the stop wins and the end of the server counts as part of an orderly
  // shutdown.
  if (ending->server && !ending->stopping) {
    const base::Error e = *ending->server;
    // cancel ends the context, whose callback above locks this same mutex, so it must be free
    // first.
    lock.unlock();
    cancel();
    server.join();
    // Nobody asked the server to stop, so even a return without an error is reported as a failure.
    return e ? e : base::Error::New("fastcgi server ended");
  }
  lock.unlock();
  // Closing the listener is what makes ServeFastCGI return; without it the join would not finish.
  // The undo steps then take down the rest.
  fastcgi->listener->Close();
  server.join();
  return {};
}

base::Error checkMaintenance(const std::string& config_path, std::ostream& out) {
  base::Result<Runtime> runtime = load(config_path, false);
  if (!runtime) return runtime.error();
  const CacheConfig& cache = runtime->Config.cache;
  if (!cache.enabled) return base::Error::New("cache is disabled");
  if (base::Error e = obsandbox::Validate({"torvex-links-maintenance-check", "stdio rpath",
                                           {{"maintenance-status", cache.root, "r"}}})) {
    return e;
  }
  // The status is for printing and checked is the verdict, returned only once the line is out, so
  // a failed check still shows its status.
  auto [status, checked] =
      storage::CheckMaintenance(cache.root, runtime->CleanupInterval, base::Clock::SystemNow());
  base::Result<std::string> line = base::json::EncodeCompact(status, base::json::Html::kEscape);
  if (!line) return line.error();
  out << *line << '\n';
  out.flush();
  // Tested after the flush, so that a full disk or a closed output is not taken for success.
  if (!out) return base::Error::New("write maintenance status: standard output failed");
  return checked;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const PagesFactory& pages) {
  base::FlagSet flags(kLabel);
  flags.set_output([&err](std::string_view text) { err << text; });
  std::string* config_path =
      flags.string_flag("config", kDefaultConfigPath, "public links configuration");
  bool* check = flags.bool_flag("check-maintenance", false,
                                "check private cache maintenance status without starting the service");
  // Asking for help exits with 0 and unusable arguments with 2, which sets them apart from the 1
  // of a failed run or check.
  if (base::Error e = flags.parse(args)) return e.is(base::ErrHelp) ? 0 : 2;

  const base::Context signals = base::SignalContext();
  base::Error e;
  // The check needs no FastCGI set-up. In the other branch e takes the result of InitFastCGI, and
  // run is called only if that holds no error; otherwise the error goes straight to the report
  // below.
  if (*check) {
    e = checkMaintenance(*config_path, out);
  } else if (!(e = InitFastCGI())) {
    e = run(signals, *config_path, err, pages);
  }
  if (e) {
    err << kLabel << ": " << e.text() << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace torvex::publicshares::linkservice
