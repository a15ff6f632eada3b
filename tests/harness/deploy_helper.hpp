// A client's deploy helper for tests: an SSH server on libssh's server API
// on a loopback port, with its own Ed25519 host key, that lets in only the
// user "torvex-worker" with the worker's key and runs only the command
// "torvex-deploy/v1". What it answers is the test's choice; by default it
// makes the installation key with ssh-keygen and proves access with the
// test's prove function.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files_testing.hpp"

namespace torvex::e2e {

// What the command writes and how it ends. With `stall`, it writes nothing
// and waits until the worker goes away.
struct HelperReply {
  std::string out;
  std::string err;
  int exit_status = 0;
  bool stall = false;
};

class DeployHelper {
 public:
  // The request line the command read, and what it answers.
  using Behaviour = std::function<HelperReply(const std::string& request)>;
  // For "prove_service_access": logs in with the key at the private key
  // path (that of the last identity made, empty when none was); false when
  // that failed.
  using Prove =
      std::function<bool(const std::string& private_key_path, const std::string& request)>;

  // Listens at once on 127.0.0.1 (`port` 0: any free port). `worker_public_key`
  // is the one key it lets in.
  DeployHelper(std::string worker_public_key, int port = 0);
  ~DeployHelper();
  DeployHelper(const DeployHelper&) = delete;
  DeployHelper& operator=(const DeployHelper&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "ssh-ed25519 <base64>", as a client announces it.
  [[nodiscard]] const std::string& host_public_key() const { return host_public_; }

  // Replaces the default answers.
  void SetBehaviour(Behaviour behaviour);
  void SetProve(Prove prove);
  // The default answer to a request: a fresh identity, or the proof.
  HelperReply Answer(const std::string& request);

  // The actions asked for so far, in order.
  [[nodiscard]] std::vector<std::string> actions() const;
  // How many sessions ran a command.
  [[nodiscard]] int commands() const { return commands_.load(); }
  // The last identity made: the key text and its private key file.
  [[nodiscard]] std::string last_public_key() const;
  [[nodiscard]] std::string last_private_key_path() const;

 private:
  void Serve(std::stop_token stop);
  void HandleOne(void* session, const std::stop_token& stop);

  std::string worker_public_;
  std::string host_public_;
  base::testing::TempDir dir_{"deploy-helper-"};
  void* bind_ = nullptr;
  void* host_key_ = nullptr;
  void* worker_key_ = nullptr;
  int port_ = 0;
  mutable std::mutex mu_;
  Behaviour behaviour_;
  Prove prove_;
  std::vector<std::string> actions_;
  std::string last_public_;
  std::string last_private_;
  int keys_made_ = 0;
  std::atomic<int> commands_{0};
  std::jthread thread_;
};

}  // namespace torvex::e2e
