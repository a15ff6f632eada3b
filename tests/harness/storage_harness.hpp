// Repositories of a private server as a client meets them: the built worker
// at its installed path inside the namespace, control requests, svn through
// a tunnel into svnserve, and wrappers of the Subversion tools that pause a
// request so that it can be killed at a chosen point.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

inline constexpr char kInstalledWorker[] = "/usr/local/libexec/torvex/torvex-worker";

// Puts the built worker at its installed path inside the namespace, then
// runs the rest of the arguments.
inline constexpr char kLibexecScript[] =
    "set -e\n"
    "d=$1; shift\n"
    "u=$(mktemp -d \"$d/ns/usr.XXXXXX\")\n"
    "mkdir \"$u/upper\" \"$u/work\"\n"
    "mount -t overlay overlay -o lowerdir=/usr/local,upperdir=$u/upper,workdir=$u/work /usr/local\n"
    "mkdir -p /usr/local/libexec/torvex\n"
    "mount --bind \"$d/libexec\" /usr/local/libexec/torvex\n"
    "exec \"$@\"\n";

class StorageE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    if (IsSkipped()) return;
    // The realm and its clients as activation leaves them.
    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kRealm);
    records.Client(kClient, kRealm);
    records.Client(kReadOnlyClient, kRealm, "ro");
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "realm", wc()});
    std::filesystem::create_directories(dir_ + "/libexec");
    std::filesystem::copy_file(TORVEX_WORKER_PATH, dir_ + "/libexec/torvex-worker");
    WriteText(dir_ + "/tunnel",
              "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=" + std::string(kClient) +
                  " -r " + dir_ + "/repos\n",
              0755);
  }

  // A program in the namespace with the installed worker in place.
  Outcome RunInstalled(const std::vector<std::string>& argv, const std::string& input = "") {
    std::vector<std::string> all = {"/bin/sh", "-c", kLibexecScript, "sh", dir_};
    all.insert(all.end(), argv.begin(), argv.end());
    return RunInNamespace(all, input);
  }
  control::v1::Result Request(const std::string& type, const std::string& payload,
                              const std::string& request = kRequest,
                              const std::string& operation = kOperation) {
    Outcome o = RunInstalled({TORVEX_WORKER_PATH, "repository-control", kClient},
                             Ticket(type, payload, operation, request));
    EXPECT_EQ(o.status, 0) << type << ": " << o.err;
    return ParseLine(o.out);
  }
  // A storage preflight and the creation of repoID() named `name`, as a
  // client starts a repository; false when either is refused.
  bool CreateRepository(const std::string& name) {
    control::v1::Result pre = Request("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                                      "88888888-2222-4333-8444-000000000001");
    if (pre.status != "ok") return false;
    control::v1::Result created =
        Request("CREATE_REPOSITORY", "{\"name\":" + base::quote(name) + "}");
    EXPECT_EQ(created.status, "ok") << (created.error ? created.error->message : "");
    return created.status == "ok";
  }
  // svn as the client, through the tunnel into svnserve.
  Outcome Svn(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/svn", "--non-interactive", "--no-auth-cache",
                                     "--config-option", "config:tunnels:tvx=" + dir_ + "/tunnel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunInstalled(argv);
  }
  // Writes server.json with `svnadmin` and the activation `svn` replaced.
  void Configure(const std::string& svnadmin, const std::string& svn = "/usr/bin/svn") {
    std::string text =
        ServerConfigText(dir_, wc(), dir_ + "/repos", onboarding_, "", repositories_extra_);
    auto swap = [&](const std::string& from, const std::string& to) {
      std::size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    swap("\"svnadmin_binary\": \"/usr/bin/svnadmin\"", "\"svnadmin_binary\": \"" + svnadmin + "\"");
    swap("\"svn_binary\": \"/usr/bin/svn\"", "\"svn_binary\": \"" + svn + "\"");
    WriteText(dir_ + "/etc/server.json", text);
  }
  // A wrapper of /usr/bin/<tool> that, when its first argument is `verb`,
  // runs the tool, writes its process id to <dir>/paused and waits to be
  // killed.
  std::string PausingWrapper(const std::string& tool, const std::string& verb) {
    const std::string path = dir_ + "/wrap/" + tool;
    WriteText(path,
              "#!/bin/sh\n[ \"$1\" = " + verb + " ] || exec /usr/bin/" + tool +
                  " \"$@\"\n/usr/bin/" + tool + " \"$@\" || exit $?\necho $$ > " + dir_ + "/paused.tmp && mv " + dir_ +
                  "/paused.tmp " + dir_ + "/paused\nexec sleep 600\n",
              0755);
    return path;
  }
  // Starts CREATE_REPOSITORY, waits until the wrapper has paused, and kills
  // the whole request (worker and tool) with SIGKILL.
  void CreateAndKill() { RequestAndKill(Ticket("CREATE_REPOSITORY", R"({"name":"Docs"})")); }
  // The same for any ticket, running `while_paused` before the kill; a tool
  // in a process group of its own (as the deletion commands run) is killed
  // with its group.
  void RequestAndKill(const std::string& type, const std::string& payload,
                      const std::string& operation) {
    RequestAndKill(Ticket(type, payload, operation));
  }
  void RequestAndKill(const std::string& ticket_text,
                      const std::function<void()>& while_paused = nullptr) {
    base::Command cmd = NamespaceCommand({"/bin/sh", "-c", kLibexecScript, "sh", dir_,
                                          TORVEX_WORKER_PATH, "repository-control", kClient});
    const std::string ticket = dir_ + "/ticket.json";
    WriteText(ticket, ticket_text);
    base::Result<base::Fd> in = base::OpenFile(ticket, O_RDONLY);
    ASSERT_TRUE(in);
    cmd.stdin_from = base::Input::FromFd(in->get());
    cmd.stdout_to = base::Output::Discard();
    cmd.stderr_to = base::Output::Discard();
    cmd.own_process_group = true;
    base::Result<base::Process> proc = cmd.start(base::Background());
    ASSERT_TRUE(proc) << proc.error().text();
    const auto until = std::chrono::steady_clock::now() + base::testing::kChildBound;
    while (!std::filesystem::exists(dir_ + "/paused")) {
      if (std::chrono::steady_clock::now() > until) {
        (void)proc->signal(SIGKILL);
        FAIL() << "the worker's tool did not pause within "
               << base::FormatDuration(base::testing::kChildBound);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (while_paused) while_paused();
    const pid_t tool = static_cast<pid_t>(std::stol(Tool("cat", {dir_ + "/paused"})));
    const pid_t tool_group = ::getpgid(tool);
    ASSERT_FALSE(proc->signal(SIGKILL));
    if (tool_group > 0 && tool_group != proc->pid()) ::kill(-tool_group, SIGKILL);
    base::Result<base::ProcessState> state = proc->wait();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->signal, SIGKILL);
    // A killed tool may linger a moment, then as a zombie.
    for (int i = 0; i < 500 && ::kill(tool, 0) == 0; ++i) {
      std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
      std::string line;
      std::getline(stat, line);
      if (line.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(dir_ + "/paused");
  }
  std::string stage() {
    return Tool("cat", {dir_ + "/results/backend/" + std::string(kOperation) + ".json"});
  }
  std::string url(const std::string& repo_id) const { return "svn+tvx://host/" + repo_id; }
  std::string repoID() const {
    return base::NewSha1Uuid(base::kNamespaceOid, kOperation).to_string();
  }
  std::string committedRecord() {
    return Tool("svnlook",
                {"cat", dir_ + "/svc-repo", "admin/repositories/" + repoID() + ".json"});
  }
};

}  // namespace torvex::e2e
