// The mail step follows every control request, so with nothing to send it
// should cost about what looking into the outboxes costs. The baseline
// lists the same directories (onboarding tickets and operations, the realm
// removal, data erasure, upload channel and public share outboxes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "internal/servertool/mail_passes.hpp"

namespace {

using namespace torvex;

// A private onboarding and results tree whose outboxes start empty, so that Step finds nothing to
// send and List reads the same directories with no further work. Both run against this one
// fixture.
struct Server {
  std::string dir;
  serverconfig::Config config;
  std::vector<std::string> listed;
  int null_fd = -1;

  Server() {
    dir = *base::MakeTempDir("mail-after-control-bench-");
    const std::string root = dir + "/onboarding";
    const std::string results = dir + "/results";
    // A parent stands before its children in this list, because mkdir makes one level at a time
    // and would refuse "/realm-removals/outbox" before "/realm-removals".
    const std::vector<std::string> dirs = {root,
                                           root + "/tickets",
                                           root + "/operations",
                                           root + "/audit",
                                           results,
                                           results + "/realm-removals",
                                           results + "/realm-removals/outbox",
                                           results + "/data-erasure",
                                           results + "/data-erasure/outbox",
                                           results + "/public-shares",
                                           results + "/public-shares/upload-outbox",
                                           results + "/public-shares/outbox"};
    for (const std::string& d : dirs) ::mkdir(d.c_str(), 0700);
    ::close(::open((root + "/.toolchain.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Only the six directories where tickets, operations or mail can wait. The parents and the
    // audit directory are created above but are not part of the baseline.
    listed = {root + "/tickets", root + "/operations", results + "/realm-removals/outbox",
              results + "/data-erasure/outbox", results + "/public-shares/upload-outbox",
              results + "/public-shares/outbox"};
    config.Root = root;
    config.Onboarding.OperationTTL = std::chrono::minutes(30);
    config.Onboarding.OTPAttempts = 3;
    config.Onboarding.ReversePortFirst = 42000;
    config.Onboarding.ReversePortLast = 42009;
    config.Repositories.ResultsRoot = results;
    config.PublicShares.Enabled = true;
    config.PublicShares.BaseURL = "https://share.example/";
    config.SMTPFrom = "torvex@mail.example";
    config.MessageIDDomain = "mail.example";
    // Opened once here, so that opening it is not part of the measured step.
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Server() {
    ::close(null_fd);
    std::filesystem::remove_all(dir);
  }

  // The result converts to true on an error, so the negation gives the timing helpers a plain
  // success flag.
  bool Step() const { return !servertool::deliverMailAfterControl(null_fd, config); }
  bool List() const {
    std::size_t entries = 0;
    for (const std::string& d : listed) {
      DIR* handle = ::opendir(d.c_str());
      // A missing directory fails the baseline instead of making it look cheaper.
      if (handle == nullptr) return false;
      while (::readdir(handle) != nullptr) ++entries;
      ::closedir(handle);
    }
    // An empty directory still yields "." and "..", so six empty ones count 12 entries and pass.
    return entries > 0;
  }
};

void BM_MailAfterControlNothingToSend(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count. The server must come first, since the baseline lists its directories.
  static Server server;
  static const double baseline = bench::TimeNs([&] { return server.List(); });
  (void)bench::MeasureAgainst(state, baseline, [&] { return server.Step(); });
}
BENCHMARK(BM_MailAfterControlNothingToSend)->Unit(benchmark::kMicrosecond);

}  // namespace
