/*
 * Sets up a worker fixture for running the administration program. SetUp mounts a small file
 * system for the repositories, writes the configuration, starts a mail sink, commits an active
 * realm record and writes the capacity settings. Tests then run commands through Admin or
 * Capacity, which prefix the configuration arguments and hand over to RunInNamespace.
 */
#include "tests/harness/admin_harness.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvex::e2e {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAdmin = TORVEX_ADMIN_PATH;

}  // namespace

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void AdminE2E::SetUp() {
  WorkerE2E::SetUp();
  // A skip or fatal failure in the base only returns from its own SetUp, so it is checked again
  // here.
  if (IsSkipped() || HasFatalFailure()) return;
  repos_ = MountTmpfs("repos-fs", "size=16m,nr_inodes=2000");
  state_dir_ = dir_ + "/capacity-state";
  WriteConfig(repos_);
  // RestartSink edits the smtp object in server.json, so the configuration has to be written
  // first.
  RestartSink(-1);
  WriteText(wc() + "/admin/realms/" + std::string(kRealm) + ".json",
            "{\n  \"schema\": \"torvex.realm/v1\",\n  \"realm_id\": \"" + std::string(kRealm) +
                "\",\n  \"state\": \"active\"\n}\n",
            0600);
  Tool("svn", {"add", "-q", wc() + "/admin"});
  Tool("svn", {"commit", "-q", "-m", "realm", wc()});
  WriteSettings(kRealm);
}

void AdminE2E::TearDown() {
  // The sink is absent when SetUp stopped early.
  if (sink_) (void)sink_->stop();
  WorkerE2E::TearDown();
}

void AdminE2E::RestartSink(int accept_only) {
  if (sink_) (void)sink_->stop();
  sink_.reset();
  // One directory per limit: -1 gives smtp-0 and 3 gives smtp-4.
  const std::string dir = dir_ + "/smtp-" + std::to_string(accept_only + 1);
  fs::create_directories(dir);
  testing::SinkOptions options;
  options.accept_only = accept_only;
  base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(dir, options);
  ASSERT_TRUE(sink) << sink.error().text();
  sink_.emplace(std::move(*sink));
  // The configuration's relay is this one, in plain SMTP on loopback.
  std::string config = ReadText(dir_ + "/etc/server.json");
  const std::string smtp = "\"smtp\": {";
  const std::size_t at = config.find(smtp);
  ASSERT_NE(at, std::string::npos);
  // Stops at the first closing brace, so the smtp object must hold no nested object. In {"smtp":
  // {"a": 1}}, at is 1 and end is 16; 16 characters are replaced and the outer brace stays.
  const std::size_t end = config.find('}', at);
  config.replace(at, end + 1 - at,
                 "\"smtp\": {\"address\": \"" + sink_->address() +
                     "\", \"from\": \"noreply@example.org\", \"tls\": \"none\", "
                     "\"message_id_domain\": \"mail.example.org\"}");
  WriteText(dir_ + "/etc/server.json", config, 0644);
}

void AdminE2E::WriteSettings(const std::string& realm, const std::string& paths) {
  // Scaled to the 16 MiB tmpfs by bytes; the percentages stay out of the way
  // of the large file system the rest of the fixture lives on.
  WriteText(dir_ + "/etc/capacity-alerts.json",
            "{\"schema\": \"torvex.capacity-alerts/v1\", \"realm_id\": \"" + realm +
                "\", \"admin_email\": \"ops@example.org\", \"state_dir\": \"" + state_dir_ +
                "\", \"paths\": " + paths +
                ", \"policy\": {\"warning_percent\": 0.02, \"critical_percent\": 0.01, "
                "\"hysteresis_percent\": 0.01, \"warning_bytes\": 3145728, \"critical_bytes\": "
                "2097152, \"hysteresis_bytes\": 1048576}}\n",
            0644);
}

std::vector<std::string> AdminE2E::AdminArgs(const std::vector<std::string>& command) const {
  // This path exists for the program inside the mount namespace; the fixture itself edits the file
  // under dir_/etc.
  std::vector<std::string> argv = {kAdmin, "-config", "/etc/torvex/server.json"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Outcome AdminE2E::Admin(const std::vector<std::string>& command) {
  return RunInNamespace(AdminArgs(command));
}

Outcome AdminE2E::Capacity(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"alert", "capacity"};
  command.insert(command.end(), args.begin(), args.end());
  return Admin(command);
}

}  // namespace torvex::e2e
