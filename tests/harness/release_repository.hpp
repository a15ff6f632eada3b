// A release repository for tests and benchmarks: a real FSFS repository
// filled with svnmucc, documents signed with signify-openbsd, served by
// svnserve on a loopback port, and an sshd on loopback whose key's forced
// command is svnserve -t.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/files_testing.hpp"

namespace torvex::e2e {

// /usr/bin/<tool> (or an absolute path) with a neutral environment and
// the given input; its standard output, or an error with its standard
// error.
base::Result<std::string> Tool(const std::string& tool, const std::vector<std::string>& args,
                               const std::string& input = "");

// A loopback port that was free a moment ago.
base::Result<int> FreePort();

// Owns a temporary directory and everything below it; Make says why it
// could not be made.
class TempTree : public base::testing::TempDir {
 public:
  static base::Result<std::unique_ptr<TempTree>> Make(const std::string& prefix);

 private:
  explicit TempTree(const std::string& prefix) : TempDir(prefix) {}
};

// A signify key pair made by signify-openbsd -G.
struct SignifyKeyFiles {
  std::string public_key;  // path
  std::string secret_key;  // path
};

class ReleaseRepository {
 public:
  // <dir>/root/release, readable by anonymous svnserve clients.
  static base::Result<std::unique_ptr<ReleaseRepository>> Create(const std::string& dir);

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string file_url() const { return "file://" + root_ + "/release"; }

  // One commit putting every file (repository path to content), making
  // the directories that are missing.
  base::Error Commit(const std::map<std::string, std::string>& files);

  base::Result<SignifyKeyFiles> MakeKey(const std::string& name);
  // The detached signature signify-openbsd -S makes of `content`.
  base::Result<std::string> Sign(const SignifyKeyFiles& key, const std::string& content);

 private:
  ReleaseRepository(std::string dir, std::string root) : dir_(std::move(dir)), root_(std::move(root)) {}
  std::string dir_;
  std::string root_;
  std::set<std::string> dirs_;
  int serial_ = 0;
};

// A running daemon in its own process group, killed when destroyed.
class Daemon {
 public:
  Daemon(base::Process process, int port) : process_(std::move(process)), port_(port) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();
  [[nodiscard]] int port() const { return port_; }

 private:
  base::Process process_;
  int port_;
};

// svnserve -d --foreground on 127.0.0.1, rooted at `root`.
base::Result<std::unique_ptr<Daemon>> StartSvnserve(const std::string& root);

// sshd on 127.0.0.1 with its own ed25519 host key in `dir`; the one
// client key `client_public_key` (authorized_keys text) may log in as the
// current user and gets the forced command `svnserve -t -r <root>`.
struct SshdSetup {
  std::unique_ptr<Daemon> daemon;
  std::string host_public_key;  // "ssh-ed25519 AAAA..."
};
base::Result<SshdSetup> StartSshd(const std::string& dir, const std::string& root,
                                  const std::string& client_public_key);

}  // namespace torvex::e2e
