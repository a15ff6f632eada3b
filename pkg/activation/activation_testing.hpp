// Test helpers: an activation root, keys made by the real ssh-keygen, and
// optionally a real service repository with its working copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/onboarding/records.hpp"

namespace torvex::activation::testing {

// 2030-01-02T03:04:05Z: the clock of tests that fix it.
base::Time FixedNow();

struct Key {
  std::string private_path;
  std::string public_text;  // "ssh-ed25519 AAAA... comment"
  std::string fingerprint;
};

// A new ed25519 key at `path` (and `path`.pub), made by the real ssh-keygen.
Key NewKeyAt(const std::string& path, const std::string& comment = "laptop");

// Ids built from a small number, so that their order is their number's.
std::string Id(int n, char family = 'c');

class Server {
 public:
  // With `service`, <dir>/service-repo (FSFS) checked out at <dir>/service-wc.
  explicit Server(bool service = false);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string repo() const { return dir_ + "/service-repo"; }
  [[nodiscard]] std::string wc() const { return dir_ + "/service-wc"; }
  [[nodiscard]] std::string root() const { return config.Root; }

  Key NewKey(const std::string& name, const std::string& comment = "laptop");
  static onboarding::ActivationGrant Grant(const std::string& operation_id,
                                           const std::string& client_id,
                                           const std::string& realm_id, const Key& key,
                                           base::Time expires_at);

  // A manager on `config`, the clock fixed unless `system_clock`.
  Manager NewManager(std::shared_ptr<CommandRunner> runner = nullptr, bool system_clock = false,
                     bool under_lock = false) const;

  // svnlook changed -r <rev>; svnlook youngest.
  [[nodiscard]] std::string Changed(long revision) const;
  [[nodiscard]] long Head() const;
  [[nodiscard]] std::string Committed(const std::string& rel) const;

  Config config;

 private:
  std::string dir_;
};

// An hour after FixedNow: the expiry of the grants tests stage.
base::Time Later();

// Stages a grant of client n (operation n) in realm r with a fresh key, and
// records its proof when `proved`.
onboarding::ActivationGrant StageClient(Server& server, const Manager& m, int n, int r = 1,
                                        bool proved = false);

// The stored record of the grant's operation.
Record Stored(const Manager& m, const onboarding::ActivationGrant& g);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0600);

// An ExecRunner that fails, without running it, the `nth` (1-based) command
// whose first argument is `verb`, or whose argument list contains `marker`
// when given; every other command runs.
class FailingRunner : public CommandRunner {
 public:
  FailingRunner(std::string verb, int nth, std::string marker = "")
      : verb_(std::move(verb)), nth_(nth), marker_(std::move(marker)) {}
  CommandOutput Output(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) override;
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const { return calls_; }
  void Disarm() { nth_ = 0; }

 private:
  std::string verb_;
  int nth_;
  std::string marker_;
  int seen_ = 0;
  ExecRunner exec_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace torvex::activation::testing
