/*
 * Runs in two modes that share one start: runRecoveryEntry enters the sandbox, loads the
 * configuration, and narrows file access to the configured roots before it acts on the first
 * argument. `authorize` looks up a key and prints a line that names an operation; `serve` later
 * receives that operation id as its argument and passes it to serveRecovery. There the stored
 * manifest decides which archives can be fetched, until when, and how many bytes are sent. Answers
 * go to `io.out`, diagnostics to `io.err`, and the exit status tells the kinds of failure apart.
 */
#include "internal/servertool/recovery_entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/servertool/common.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kProgram = "torvex-recovery-entry";

void line(std::ostream& err, std::string_view text) {
  err << text << '\n';
  err.flush();
}

// Copies exactly `size` bytes; a short source or a failed write is an error.
base::Error copyExactly(int from, int to, std::int64_t size) {
  std::vector<char> buffer(256 * 1024);
  std::int64_t left = size;
  while (left > 0) {
    // Never asks for more than is left, so bytes past `size` stay unread. For 300000 bytes a full
    // first read takes 262144 and leaves 37856 for the next passes.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    const ssize_t n = ::read(from, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("read archive", errno);
    }
    if (n == 0) return base::Errorf("archive ended after {} of {} bytes", size - left, size);
    if (base::Error err = base::WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return err;
    }
    left -= n;
  }
  return {};
}

}  // namespace

// The operation id is fixed here, in the forced command, so the client can't choose which
// operation its key serves. The command holds spaces and so must be quoted; `restrict` makes sshd
// turn off extras such as forwarding and terminals.
std::string recoveryAuthorizeLine(const repoworker::RecoveryKeyRecord& record) {
  const std::string command = std::string(kRecoveryEntryPath) + " serve " + record.operation_id;
  return "restrict,command=" + base::quote(command) + " " + record.public_key + "\n";
}

obsandbox::Profile recoveryProfile(std::string_view first_argument, const recoveryRoots& roots) {
  obsandbox::Profile profile{std::string(kProgram) + "/" + std::string(first_argument),
                             std::string(kRecoveryPromises),
                             {{"server-config", roots.config, "r"},
                              {"recovery-state", roots.results, "r"}}};
  // An archive root inside the results root is already readable through `recovery-state`; only one
  // that lies elsewhere gets its own entry.
  if (deletionArchiveNeedsOwnUnveil(roots.results, roots.archives)) {
    profile.Paths.push_back({"recovery-archives", roots.archives, "r"});
  }
  return profile;
}

base::Result<std::string> recoveryRequestLine(std::string_view data) {
  // Keeps one byte more than the limit so that a line that just fits can be told from a longer
  // one: 1024 bytes without a line feed pass, 1025 fail.
  data = data.substr(0, kMaxRecoveryRequest + 1);
  const std::size_t newline = data.find('\n');
  // The line feed counts towards the length: at index 1023 the length is 1024 and passes, at index
  // 1024 it is 1025 and fails. Bytes after the line feed are ignored.
  const std::size_t length = newline == std::string_view::npos ? data.size() : newline + 1;
  if (length > kMaxRecoveryRequest) return base::Fail(base::Error::New("request is too long"));
  const std::string_view request = base::TrimSpace(data.substr(0, length));
  if (request.empty()) return base::Fail(base::Error::New("request is empty"));
  return std::string(request);
}

base::Result<std::string> readRecoveryRequest(int fd) {
  std::string data;
  char buffer[kMaxRecoveryRequest + 1];
  // Until a line feed, the end of input or one byte past the limit.
  while (data.size() <= kMaxRecoveryRequest && data.find('\n') == std::string::npos) {
    // The loop condition keeps the size at 1024 or less here, so at least one byte is asked for
    // and a result of 0 means the end of input. With 1000 bytes held, at most 25 more are read.
    const ssize_t n = ::read(fd, buffer, kMaxRecoveryRequest + 1 - data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("read request", errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return recoveryRequestLine(data);
}

// The number of fields must match exactly, so `list <id> x` is rejected, while extra white space
// between fields does no harm. The client has to repeat the served operation id; a line that fits
// neither form returns the default, kRejected.
recoveryRequest parseRecoveryRequest(std::string_view line, std::string_view operation_id) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.size() == 2 && fields[0] == "list" && fields[1] == operation_id) {
    return {recoveryRequest::Kind::kList, ""};
  }
  if (fields.size() == 3 && fields[0] == "get" && fields[1] == operation_id) {
    return {recoveryRequest::Kind::kGet, std::string(fields[2])};
  }
  return {};
}

int serveRecovery(const std::string& operation_id, const recoveryRoots& roots, base::Time now,
                  const recoveryEntryIO& io) {
  std::ostream& err = *io.err;
  // A malformed id ends here without a diagnostic, before it is used to look up a manifest.
  if (!base::ParseUuid(operation_id)) return base::kExitUnavailable;
  const repoworker::RecoveryManifestStore manifests{roots.results + "/recovery-manifests"};
  base::Result<repoworker::RecoveryManifest> manifest = manifests.Load(operation_id);
  if (!manifest) {
    talk::WriteDiagnostic(err, "torvex recovery manifest", manifest.error());
    return base::kExitUnavailable;
  }
  // Read only once the manifest is loaded, so an unknown operation is refused without waiting for
  // input.
  base::Result<std::string> request = readRecoveryRequest(io.in);
  if (!request) {
    talk::WriteDiagnostic(err, "torvex recovery request", request.error());
    return base::kExitDataErr;
  }
  const recoveryRequest asked = parseRecoveryRequest(*request, operation_id);
  // Listing does not depend on `download_until`: it still works after downloads have ended, as
  // long as the manifest can be loaded.
  if (asked.kind == recoveryRequest::Kind::kList) {
    base::Result<std::string> text =
        base::json::EncodeCompact(*manifest, base::json::Html::kKeep);
    if (!text || base::WriteAll(io.out, *text + "\n")) return base::kExitSoftware;
    return base::kExitOK;
  }
  if (asked.kind != recoveryRequest::Kind::kGet) {
    line(err, "torvex recovery: rejected request");
    return base::kExitUnavailable;
  }
  // The end of the window is exclusive: with `download_until` at 100, a request at 99 is served
  // and one at 100 is refused.
  if (!(now < manifest->download_until)) {
    line(err, "torvex recovery: download expired");
    return base::kExitUnavailable;
  }
  const repoworker::RecoveryArchive* entry = nullptr;
  for (const repoworker::RecoveryArchive& a : manifest->archives) {
    if (a.archive_id == asked.archive_id) {
      entry = &a;
      break;
    }
  }
  if (entry == nullptr) {
    line(err, "torvex recovery: archive not found");
    return base::kExitUnavailable;
  }
  base::Result<base::Fd> archive =
      repoworker::OpenDeletionRecoveryArchive(roots.archives, operation_id, *entry);
  if (!archive) {
    // A repository deleted by a realm removal keeps its archive under the
    // deletion id derived from the removal.
    archive = repoworker::OpenDeletionRecoveryArchive(
        roots.archives, realmRemovalDeletionID(operation_id, entry->repo_id), *entry);
  }
  // Any failure of the first attempt leads to the second, whose result replaces it, so the error
  // reported here is the one for the derived id.
  if (!archive) {
    talk::WriteDiagnostic(err, "torvex recovery archive", archive.error());
    return base::kExitDataErr;
  }
  // Bytes are sent as they are read, so a failure can follow partial output and the client has to
  // go by the exit status.
  base::Error copied = copyExactly(archive->get(), io.out, entry->size);
  // The archive is closed whether or not the copy worked, but a close error is kept only when
  // there is no earlier one to report.
  if (base::Error closed = archive->close(); !copied) copied = closed;
  if (copied) {
    talk::WriteDiagnostic(err, "torvex recovery stream", copied);
    return base::kExitSoftware;
  }
  return base::kExitOK;
}

int runRecoveryEntry(const std::string& config_path, const std::vector<std::string>& args,
                     const recoveryEntryIO& io) {
  std::ostream& err = *io.err;
  if (args.empty()) return base::kExitUsage;
  const std::string sandbox_label = std::string(kProgram) + " sandbox";
  if (base::Error e = sandboxBegin(kRecoveryPromises)) {
    talk::WriteDiagnostic(err, sandbox_label, e);
    return base::kExitSoftware;
  }
  // Loaded between the two sandbox steps, because the paths for the second come from this
  // configuration.
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, 0);
  if (!config) {
    talk::WriteDiagnostic(err, std::string(kProgram) + " config", config.error());
    return base::kExitConfig;
  }
  recoveryRoots roots{config_path, config->Repositories.ResultsRoot,
                      config->Repositories.DeletionArchiveRoot};
  // Must come before the check below, which would refuse an empty archive root. Results at `/r`
  // give `/r/deleted-repositories`.
  if (roots.archives.empty() && !roots.results.empty()) {
    roots.archives = roots.results + "/deleted-repositories";
  }
  // An empty string has no leading slash either, so this refuses missing roots as well as relative
  // ones.
  if (!roots.results.starts_with("/") || !roots.archives.starts_with("/")) {
    line(err, "torvex-recovery-entry: repository recovery configuration is incomplete");
    return base::kExitConfig;
  }
  // The first argument only labels the profile at this point; an unknown one still passes through
  // here and ends in the usage status at the bottom.
  if (base::Error e = sandboxApply(recoveryProfile(args[0], roots))) {
    talk::WriteDiagnostic(err, sandbox_label, e);
    return base::kExitSoftware;
  }
  const repoworker::RecoveryKeyStore keys{roots.results + "/recovery-keys"};
  if (args[0] == "serve") {
    // sshd puts what the client asked to run in SSH_ORIGINAL_COMMAND when a forced command
    // replaces it. The text must equal kRecoveryCommand exactly; the request itself comes through
    // the input.
    if (args.size() != 2 || io.env("SSH_ORIGINAL_COMMAND") != kRecoveryCommand) {
      line(err, "torvex-recovery-entry: rejected command");
      return base::kExitUnavailable;
    }
    return serveRecovery(args[1], roots, io.now(), io);
  }
  if (args[0] == "authorize" && args.size() == 3) {
    // The key type and the key data arrive as separate arguments and are joined by one space for
    // the lookup.
    base::Result<repoworker::RecoveryKeyRecord> record =
        keys.FindByPublicKey(args[1] + " " + args[2], io.now());
    // Every failed lookup is silent and gives the same status, whether the key is unknown, expired
    // or could not be searched for.
    if (!record) return base::kExitUnavailable;
    if (base::WriteAll(io.out, recoveryAuthorizeLine(*record))) return base::kExitSoftware;
    return base::kExitOK;
  }
  return base::kExitUsage;
}

}  // namespace torvex::servertool
