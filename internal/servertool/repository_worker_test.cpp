/*
 * Runs the repository worker mode against a configuration and directory tree in a temporary
 * directory, feeding tickets as text and checking exit status, result line and diagnostics.
 * Several tests stop a run before dispatch: by bad arguments, an incomplete configuration, a write
 * hold or an admission stop. One builds a real Subversion working copy to get an answered request
 * and then disturbs the gate's marker. The last covers the capacity wrapper used by other modes.
 */
#include "internal/servertool/repository_worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;

constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The payload must itself be JSON text. The pad adds blanks after the closing brace, which
// lengthens the raw input without changing the ticket.
std::string Ticket(const std::string& type, const std::string& payload, std::size_t pad = 0,
                   const std::string& client = kClient) {
  return "{\"schema\":\"torvex.control/v1\",\"operation_id\":"
         "\"99999999-2222-4333-8444-555555555555\",\"request_id\":"
         "\"88888888-2222-4333-8444-555555555555\",\"type\":\"" +
         type + "\",\"client_id\":\"" + client +
         "\",\"created_at\":\"2026-01-01T00:00:00Z\",\"payload\":" + payload + "}" +
         std::string(pad, ' ');
}

// Parent directories are made as needed, and the mode is set after writing, so it does not depend
// on the umask.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A loadable configuration rooted in a temp dir, with the client's view in
// a plain directory standing for the service working copy. The checks that
// need a real working copy run in the end-to-end tests.
class RepositoryWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("repository-worker-test-");
    ASSERT_TRUE(dir);
    d_ = *dir;
    fs::create_directories(d_ + "/act");
    WriteText(d_ + "/secrets/otp-pepper", "cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=\n", 0600);
    // This view is what makes kClient a known client; an id without one ends with 69 in the
    // refusal path.
    WriteText(d_ + "/act/service-wc/clients/" + std::string(kClient) + "/view.json",
              std::string(R"({"schema":"torvex.client-view/v2","server_display_name":"Files",)") +
                  "\"client_id\":\"" + kClient + "\",\"realm_id\":\"" + kRealm +
                  R"(","generation":1,"generated_at":"2026-01-01T00:00:00Z",)"
                  R"("client_role":"normal","repositories":[],"active_operations":[]})");
    WriteConfig("\"root\": \"" + d_ + "/repos\", \"results_root\": \"" + d_ +
                "/results\", \"data_authz_file\": \"" + d_ +
                "/authz\", \"svnadmin_binary\": \"/usr/bin/svnadmin\", \"url_prefix\": "
                "\"svn+ssh://_torvex-data@files.example.org/repos/\"");
  }
  void TearDown() override { fs::remove_all(d_); }

  // Only the repositories section varies, so a test can leave out one key and keep the rest of the
  // configuration loadable.
  void WriteConfig(const std::string& repositories) {
    WriteText(d_ + "/server.json",
              "{\"schema\": \"torvex.server-toolchain/v2\", \"display_name\": \"Files\",\n"
              "\"root\": \"" +
                  d_ + "/onboarding\", \"otp_pepper_file\": \"" + d_ +
                  "/secrets/otp-pepper\",\n"
                  "\"operation_ttl\": \"15m\", \"otp_attempts\": 5, \"reverse_port_first\": "
                  "20000, \"reverse_port_last\": 20010,\n"
                  "\"activation\": {\"root\": \"" +
                  d_ + "/act\", \"authorized_keys_file\": \"" + d_ +
                  "/act/keys\", \"authz_file\": \"" + d_ +
                  "/act/authz\", \"service_working_copy\": \"" + d_ +
                  "/act/service-wc\", \"service_repository\": \"" + d_ +
                  "/svc\", \"repository_name\": \"service\", \"client_entry_path\": "
                  "\"/usr/local/libexec/torvex/torvex-client-entry\", \"svn_binary\": "
                  "\"/usr/bin/svn\", \"svnserve_binary\": \"/usr/bin/svnserve\"},\n"
                  "\"repositories\": {" +
                  repositories +
                  "},\n"
                  "\"invitation\": {\"server_id\": \"files-example\", \"server_address\": "
                  "\"files.example.org:2222\", \"known_host\": \"[files.example.org]:2222 "
                  "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA\"},\n"
                  "\"smtp\": {\"address\": \"smtp.example.org:587\", \"server_name\": "
                  "\"smtp.example.org\", \"from\": \"noreply@example.org\", \"tls\": "
                  "\"starttls\", \"message_id_domain\": \"mail.example.org\"}}\n");
  }

  // Both output streams are emptied first, so the checks after a call see that run alone.
  int Run(const std::vector<std::string>& args, const std::string& input) {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    return runRepositoryWorker(d_ + "/server.json", args, in, out_, err_);
  }

  // The policy goes under the activation root, where the worker's gate looks for it. The helper
  // returns an error, so false means it was written.
  void SetPhase(const std::string& phase) {
    ASSERT_FALSE(storagewatch::testing::WritePolicyText(d_ + "/act",
                                                        storagewatch::testing::PolicyText(phase)));
  }

  std::string d_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(RepositoryWorkerTest, ArgumentsAndConfiguration) {
  EXPECT_EQ(Run({}, ""), 64);
  EXPECT_EQ(err_.str(), "torvex-worker repository-control: client ID required\n");
  EXPECT_EQ(Run({"a", "b"}, ""), 64);
  fs::remove(d_ + "/server.json");
  EXPECT_EQ(Run({kClient}, ""), 78);
  // Only the prefix is fixed by the worker; the rest of the line is the loader's own text.
  EXPECT_EQ(err_.str().rfind("repository worker config: ", 0), 0u) << err_.str();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RepositoryWorkerTest, IncompleteRepositoriesSection) {
  // The loader leaves a section without a data authz file to the programs
  // that need one.
  WriteConfig("\"root\": \"" + d_ + "/repos\", \"results_root\": \"" + d_ + "/results\", " +
              "\"svnadmin_binary\": \"/usr/bin/svnadmin\", \"url_prefix\": "
              "\"svn+ssh://_torvex-data@files.example.org/repos/\"");
  // The ticket is a normal one. The missing data_authz_file reads as an empty path, which is not
  // absolute, and that alone gives 78.
  EXPECT_EQ(Run({kClient}, Ticket("GET_GUI_BLOB", "{}")), 78);
  EXPECT_EQ(err_.str(), "repository worker: repository configuration is incomplete\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RepositoryWorkerTest, HeldWritesAnswerAcceptableTicketsOnly) {
  for (const char* phase : {"held", "draining"}) {
    SetPhase(phase);
    // A refusal is a complete answer, so the status is 0 and stderr stays empty, although the
    // result carries an error.
    EXPECT_EQ(Run({kClient}, Ticket("GET_GUI_BLOB", "{}")), 0) << phase << ": " << err_.str();
    auto [result, err] = v1::ParseResult(base::TrimSpace(out_.str()));
    ASSERT_FALSE(err) << out_.str();
    EXPECT_EQ(result.error->code, "STORAGE_INSUFFICIENT");
    EXPECT_EQ(result.error->message, "Server writes are temporarily held until storage recovery");
    EXPECT_EQ(err_.str(), "");
  }
  // The refusal path opens no store, so the configured results directory must not have appeared.
  EXPECT_FALSE(fs::exists(d_ + "/results"));

  struct Case {
    const char* name;
    std::string input;
    std::string client;
    int status;
  };
  const std::string stranger = "11111111-2222-4333-8444-777777777777";
  // The phase is still "draining" from the loop above, so the inputs below take the refusal path
  // as well.
  std::string share = Ticket("CREATE_PUBLIC_SHARE", "{}");
  std::string gui = Ticket("GET_GUI_BLOB", "{}");
  // The first two cases send the same ticket under different arguments. Run as kClient, the ids
  // disagree and give 65; run as the stranger, they agree but no view exists, which gives 69. The
  // padded inputs hold valid tickets stretched to 65537 and 2097153 bytes, one more than 64 KiB
  // and 2 MiB, and fail because the raw length counts.
  for (const Case& c : {
           Case{"another client's ticket", Ticket("GET_GUI_BLOB", "{}", 0, stranger), kClient, 65},
           Case{"no view", Ticket("GET_GUI_BLOB", "{}", 0, stranger), stranger, 69},
           Case{"not JSON", "{", kClient, 65},
           Case{"over 64 KiB", gui + std::string(65537 - gui.size(), ' '), kClient, 65},
           Case{"over 2 MiB", share + std::string(2 * 1024 * 1024 + 1 - share.size(), ' '), kClient,
                65},
       }) {
    EXPECT_EQ(Run({c.client}, c.input), c.status) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
  }
}

TEST_F(RepositoryWorkerTest, AdmissionRefusalsExit75WithoutReadingTheTicket) {
  struct Case {
    const char* name;
    // A function, so that each stop is put in place at its own turn. Writing both while the list
    // is built would let the installation stop hide the fence.
    std::function<base::Error()> place;
    std::string line;
  };
  for (const Case& c : {
           Case{"installation stop",
                [&] {
                  return storagewatch::testing::WriteInstallationStop(
                      d_ + "/act", storagewatch::testing::ValidInstallationStop());
                },
                "repository capacity admission: server admission stopped for a coordinated "
                "installation\n"},
           Case{"archive fence held",
                [&] {
                  return repoworker::testing::WriteArchiveAdmission(
                      d_ + "/act", repoworker::testing::ValidArchiveAdmission());
                },
                "repository capacity admission: archive is read-only; use a controlled "
                "server-side append\n"},
       }) {
    ASSERT_FALSE(c.place()) << c.name;
    EXPECT_EQ(Run({kClient}, Ticket("GET_GUI_BLOB", "{}")), 75) << c.name;
    EXPECT_EQ(err_.str(), c.line) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
    EXPECT_FALSE(fs::exists(d_ + "/results")) << c.name;
    // Clears the first case's stop, which the gate would otherwise report before the fence is even
    // checked. In the second case there is no such file, and removing nothing is not an error.
    fs::remove(d_ + "/act/installation-stop.json");
  }
}

// Calls `hook` once, when the worker has read the whole ticket.
class HookedInput final : public std::stringbuf {
 public:
  HookedInput(const std::string& text, std::function<void()> hook)
      : std::stringbuf(text, std::ios::in), hook_(std::move(hook)) {}

 protected:
  // The buffer holds the whole text from the start, so the first call comes when the reader has
  // used it up and asks for more. The hook is swapped out before it is called, so a further read
  // at the end does not run it again.
  int_type underflow() override {
    if (hook_) std::exchange(hook_, nullptr)();
    return std::stringbuf::underflow();
  }

 private:
  std::function<void()> hook_;
};

// Needs a program and at least one argument, since the failure message quotes args[1]. The fixed
// environment keeps the user's own settings and home directory out of the Subversion commands.
void RunTool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  cmd.stderr_to = base::Output::Capture(1 << 16);
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->state.exit_code, 0) << args[1] << ": " << r->stderr_data;
}

// A request that has written its result ends with 0 even when the gate
// cannot finish its writer marker afterwards; the failure goes to stderr.
TEST_F(RepositoryWorkerTest, AnsweredRequestExits0WhenTheWriterMarkerCannotBeFinished) {
  const std::string wc = d_ + "/act/service-wc";
  const std::string view = wc + "/clients/" + std::string(kClient) + "/view.json";
  std::string view_text;
  {
    // The view is read before the plain directory is removed and written back into the checkout
    // later, so the client stays the same.
    std::ifstream f(view);
    view_text.assign(std::istreambuf_iterator<char>(f), {});
  }
  // This run goes past the gate and locks the service working copy, for which a plain directory
  // will not do.
  fs::remove_all(wc);
  RunTool({"/usr/bin/svnadmin", "create", d_ + "/svc"});
  RunTool({"/usr/bin/svn", "checkout", "-q", "file://" + d_ + "/svc", wc});
  WriteText(view, view_text);
  RunTool({"/usr/bin/svn", "add", "-q", wc + "/clients"});
  RunTool({"/usr/bin/svn", "commit", "-q", "-m", "views", wc});

  const std::string writers = d_ + "/act/capacity-active-writers";
  HookedInput buf(Ticket("GET_GUI_BLOB", "{}"), [&] {
    // Runs in the middle of the request, when the gate has already placed its marker. With the
    // marker gone, the gate fails only after the callback has returned.
    for (const auto& marker : fs::directory_iterator(writers)) fs::remove(marker.path());
  });
  std::istream in(&buf);
  out_.str("");
  err_.str("");
  // The result was written and answered set before the gate failed, so its error is only printed
  // and the status is 0, not 75.
  EXPECT_EQ(runRepositoryWorker(d_ + "/server.json", {kClient}, in, out_, err_), 0) << err_.str();
  auto [result, err] = v1::ParseResult(base::TrimSpace(out_.str()));
  ASSERT_FALSE(err) << out_.str();
  EXPECT_EQ(result.status, "ok");
  EXPECT_EQ(err_.str().rfind("repository capacity admission: ", 0), 0u) << err_.str();
  EXPECT_NE(err_.str().find("administrator inspection required"), std::string::npos) << err_.str();
}

// The shared wrapper of the other writing modes.
TEST_F(RepositoryWorkerTest, CapacityWriterRunsTheCommandOnlyWhileOpen) {
  std::ostringstream err;
  int runs = 0;
  // The value 3 differs from the 75 and 78 expected below, so seeing it proves that the command's
  // own status is passed through.
  auto command = [&] {
    ++runs;
    return 3;
  };
  EXPECT_EQ(runConfiguredCapacityWriter(d_ + "/server.json", err, command), 3);
  EXPECT_EQ(runs, 1);
  // A finished command leaves no marker behind.
  EXPECT_TRUE(fs::is_empty(d_ + "/act/capacity-active-writers"));

  SetPhase("held");
  EXPECT_EQ(runConfiguredCapacityWriter(d_ + "/server.json", err, command), 75);
  // Still 1: the held phase refused before the command could run.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(err.str(), "server capacity write stop: server writes are held for storage recovery\n");

  err.str("");
  EXPECT_EQ(runConfiguredCapacityWriter(d_ + "/missing.json", err, command), 78);
  EXPECT_EQ(err.str().rfind("capacity gate config: ", 0), 0u) << err.str();
}

}  // namespace
}  // namespace torvex::servertool
