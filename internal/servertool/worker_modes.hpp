// The worker program's role selection and the entry functions of the roles
// without a header of their own. A mode it does not know gets the deploy
// mode's usage line and 64.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::servertool {

inline constexpr std::string_view kServerConfigPath = "/etc/torvex/server.json";
inline constexpr std::string_view kWorkerInstalledPath = "/usr/local/libexec/torvex/torvex-worker";

inline constexpr std::string_view kLockGuardVersion = "torvex.lock-force-guard/v2";
inline constexpr std::string_view kArchiveGuardVersion = "torvex.archive-protection/v1";

// What main hands over: argv (argv[0] included) and the standard streams.
struct WorkerProgram {
  std::vector<std::string> argv;
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  int in_fd = 0;  // the descriptor behind `in`, for reads with a time limit
};

// Chooses the role from the base name of argv[0] and the first argument and
// returns the role's exit status.
int RunWorkerProgram(const WorkerProgram& program);

int RunLockGuardMode(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
                     std::ostream& err);
int RunRealmQuotaMode(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
                      std::ostream& err);
// The vadir-v1 mode (vadir_worker.cpp); it serves descriptors 0 and 1
// directly, `in` and `out` stay unused.
int RunVadirWorker(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err);
int RunUploadReap(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err);
int RunUploadSeedReject(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                        std::ostream& err);

}  // namespace torvex::servertool
