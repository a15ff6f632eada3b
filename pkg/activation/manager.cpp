/*
 * Builds a manager from checked settings and supplies the pieces its other operations share:
 * running programs, the clock, the store's paths and the store lock. Settings are checked once,
 * before the manager exists, so later code can rely on absolute paths. svn calls pass through the
 * runner, which collects both output streams, and then through a cleaning step that makes the text
 * fit for messages. A runner passed in replaces the default one, which lets a caller substitute
 * its own way of running programs.
 */
#include "pkg/activation/manager.hpp"

#include <string_view>
#include <utility>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "pkg/clientview/view.hpp"

namespace torvex::activation {

namespace {

using base::IsAbsolute;
using base::IsBlank;

// Characters that would make a shell split or reinterpret a path used as a command.
constexpr std::string_view kShellQuoted = "\"' \t\r\n";

// Returns the first problem found and looks only at the text of the settings; no path has to exist
// yet.
base::Error CheckConfig(const Config& config) {
  if (base::Error err = clientview::ValidateServerDisplayName(config.ServerDisplayName)) {
    return base::Wrapf(err, "activation server_display_name: {}");
  }
  const std::pair<std::string_view, const std::string*> required[] = {
      {"root", &config.Root},
      {"authorized_keys_file", &config.AuthorizedKeysFile},
      {"authz_file", &config.AuthzFile},
      {"service_working_copy", &config.ServiceWorkingCopy},
      {"service_repository", &config.ServiceRepository},
      {"client_entry_path", &config.ClientEntryPath},
      {"svn_binary", &config.SVNBinary},
      {"svnserve_binary", &config.SVNServeBinary},
  };
  for (const auto& [key, value] : required) {
    if (!IsAbsolute(*value)) return base::Errorf("activation {} must be absolute", key);
  }
  // Empty is allowed because sessionRoot() then falls back to the directory under Root.
  if (!config.SessionRoot.empty() && !IsAbsolute(config.SessionRoot)) {
    return base::Error::New("activation session_root must be absolute");
  }
  if (!config.DataAuthzFile.empty() && !IsAbsolute(config.DataAuthzFile)) {
    return base::Error::New("activation data_authz_file must be absolute");
  }
  // Slash, colon and brackets are syntax in an svn authz section header such as [name:/path], and
  // a line break would end the header early.
  if (IsBlank(config.RepositoryName) ||
      config.RepositoryName.find_first_of("/:\r\n[]") != std::string::npos) {
    return base::Error::New("activation repository_name is invalid");
  }
  // The path serves as a forced command, so "/opt/my app/entry" is refused: its space would split
  // it into a program and an argument.
  if (config.ClientEntryPath.find_first_of(kShellQuoted) != std::string::npos) {
    return base::Error::New("activation client_entry_path cannot require shell quoting");
  }
  if (!config.MobileEntryPath.empty()) {
    if (!IsAbsolute(config.MobileEntryPath)) {
      return base::Error::New("activation mobile_entry_path must be absolute");
    }
    if (config.MobileEntryPath.find_first_of(kShellQuoted) != std::string::npos) {
      return base::Error::New("activation mobile_entry_path cannot require shell quoting");
    }
  }
  return {};
}

}  // namespace

CommandOutput ExecRunner::Output(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  if (!pipe) return {"", pipe.error()};
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  // Both streams share one pipe, so error text stays in the order it was written relative to
  // normal output.
  cmd.stdout_to = base::Output::ToFd(pipe->write.get());
  cmd.stderr_to = base::Output::ToFd(pipe->write.get());
  cmd.own_process_group = true;
  base::Result<base::Process> process = cmd.start(ctx);
  if (!process) return {"", process.error()};
  // Our copy of the write end must go, or the read below never sees the end.
  (void)pipe->write.close();
  // The output is read to its end before waiting. In the other order, a program that filled the
  // pipe would block on writing while this process waited for it to exit. The largest size_t value
  // means no practical limit on the length.
  base::Result<std::string> out = base::ReadAll(pipe->read.get(), static_cast<std::size_t>(-1));
  base::Result<base::ProcessState> state = process->wait();
  // The output is kept even when the program fails, since it usually explains the failure.
  CommandOutput result{out ? *std::move(out) : std::string(), {}};
  if (!state) {
    result.error = state.error();
  } else if (state->context_error) {
    result.error = state->context_error;
  } else if (base::Error err = base::ExitError(*state)) {
    result.error = err;
  } else if (!out) {
    result.error = out.error();
  }
  return result;
}

base::Time Manager::now() const { return clock_.now ? clock_.now() : base::Clock::SystemNow(); }

// The result is cut to at most 512 bytes, so this suits messages and short answers but not output
// that must be complete.
CommandOutput Manager::svn(const base::Context& ctx, const std::vector<std::string>& args) const {
  CommandOutput out = runner_->Output(ctx, config_.SVNBinary, args);
  out.output = sanitizeOutput(out.output);
  return out;
}

std::string Manager::recordPath(std::string_view operation_id) const {
  return base::JoinPath(base::JoinPath(config_.Root, "records"), std::string(operation_id) + ".json");
}

// Proofs use the same file name as records, the operation id, but in their own directory, so
// either path follows from the id.
std::string Manager::receiptPath(std::string_view operation_id) const {
  return base::JoinPath(base::JoinPath(config_.Root, "proofs"), std::string(operation_id) + ".json");
}

// Processes exclude each other only if they use this same path, so changing it would separate them
// from the rest.
std::string Manager::lockPath() const { return base::JoinPath(config_.Root, ".activation.lock"); }

std::string Manager::sessionRoot() const {
  return config_.SessionRoot.empty() ? base::JoinPath(config_.Root, "sessions")
                                     : config_.SessionRoot;
}

// The background context has no deadline, so this can wait as long as another holder keeps the
// lock. Operations with a caller's limit use withFileLockContext directly.
base::Error Manager::withStoreLock(const std::function<base::Error()>& function) const {
  return withFileLockContext(base::Background(), lockPath(), function);
}

std::string sanitizeOutput(std::string_view output) {
  // Trimmed before the cut, so leading blank lines do not use up the 512 bytes.
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.size() > 512) trimmed = trimmed.substr(0, 512);
  std::string clean;
  clean.reserve(trimmed.size());
  for (char c : trimmed) {
    // Where char is signed, a UTF-8 byte such as 0xC5 would be negative and be dropped as a
    // control character. As unsigned it is 197 and stays, while an escape byte, 27, is removed.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 && c != '\t' && c != '\n' && c != '\r') continue;
    clean.push_back(c);
  }
  return clean;
}

base::Result<Manager> New(std::shared_ptr<CommandRunner> runner, const Config& config) {
  if (base::Error err = CheckConfig(config)) return base::Fail(err);
  if (!runner) runner = std::make_shared<ExecRunner>();
  Manager manager(config, std::move(runner));
  // The default rebuild asks the service publisher itself; SetGrantAuthorityRebuild can replace it
  // afterwards.
  manager.rebuild_ = [](const base::Context& ctx, const repoworker::ServicePublisher& publisher) {
    return publisher.RebuildGrantAuthority(ctx);
  };
  return manager;
}

base::Result<Manager> NewUnderServiceWorkingCopyLock(std::shared_ptr<CommandRunner> runner,
                                                     const Config& config) {
  base::Result<Manager> manager = New(std::move(runner), config);
  // Set only on a manager whose settings passed. The caller must really hold the lock, since
  // nothing here checks it.
  if (manager) manager->serviceWorkingCopyHeld_ = true;
  return manager;
}

}  // namespace torvex::activation
