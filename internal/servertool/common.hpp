// The shared start of a server program: its access record, the opening of
// the configuration and the onboarding store under its sandbox profile, and
// the one-line JSON result it prints.
//
//   base::Result<OpenedFiles> opened = openFiles(serverconfig::kDefaultPath,
//                                                kWorkerDeployAccess);
//   if (!opened) { talk::WriteDiagnostic(err, "torvex-worker config", opened.error()); ... }
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// What one program or command may touch. The static records (access.hpp)
// carry the name, the areas and the flags; openFiles fills the resolved
// texts from the configuration on its own copy before the profile is
// derived.
struct toolAccess {
  std::string name{};               // the profile name, "<program>/<command>"
  onboarding::Area areas = 0;       // onboarding areas used: 1 tickets, 2 operations, 4 audit
  bool write = false;               // area entries "rwc"; promises allow writing
  bool needCapacityWriter = false;  // enters the storage write gate as a writer
  bool needOTP = false;             // the one-time-code pepper; store opened with it
  bool needSMTP = false;            // SMTP secrets; network and resolver
  bool needWorker = false;          // the worker private key; network and processes
  bool needWorkerPublic = false;    // the worker public key
  bool needActivation = false;      // activation settings and the activation store's paths
  bool needRepoResults = false;     // the worker results root and the archives below it
  bool needRepositoryData = false;  // repositories root, svnadmin, data svn authz file
  bool needRepoInspection = false;  // also svnlook
  bool needLockGuards = false;      // the installed worker, executable
  bool needRotationArchive = false;
  bool needPublicShareState = false;
  bool publicShareStateWrite = false;
  bool needSVN = false;               // runs svn on the service working copy
  bool needRealmAlias = false;        // reads admin/realms of the service working copy
  std::string repositoryRoot{};       // resolved at start
  std::string repositoryAuthz{};      // resolved at start
  std::string svnAdminBinary{};       // resolved at start
  std::string svnLookBinary{};        // resolved at start: the effective svnlook
  std::string rotationArchiveRoot{};  // resolved at start
  bool needDemoCapacity = false;      // reads the repositories root for demo capacity
  std::string capacityRoot{};         // resolved at start when demo realms are on

  friend bool operator==(const toolAccess&, const toolAccess&) = default;
};

// The loader's mask for an access record: needOTP 1, needSMTP 2, needWorker
// 4, needWorkerPublic 8, needActivation or needSVN 16. The public share
// proof key is never asked for here.
serverconfig::Secrets SecretsMask(const toolAccess& access);

// What openFiles hands back.
struct OpenedFiles {
  // The onboarding store; empty only for a record that declares no
  // onboarding area, which has no store to open.
  std::optional<onboarding::Files> Store;
  serverconfig::Config Config;
};

// Begins the sandbox with the record's promise choice, loads the
// configuration at `config_path` with SecretsMask, checks the onboarding
// store, derives and applies the sandbox profile and opens the store. The
// first failing step's error is returned unchanged; nothing stays open and
// nothing is written. `access` is a copy: the caller's record never changes.
base::Result<OpenedFiles> openFiles(std::string_view config_path, toolAccess access);

// Writes `line` and one line feed in a single write, then flushes; a stream
// that fails is the error.
base::Error WriteResultLine(std::ostream& out, std::string_view line);

// Writes one result document: compact JSON, members in declared order, "<",
// ">" and "&" as themselves, one line feed, in one write to `out`.
template <class T>
base::Error writeJSON(std::ostream& out, const T& value) {
  base::Result<std::string> text = base::json::EncodeCompact(value, base::json::Html::kKeep);
  if (!text) return text.error();
  return WriteResultLine(out, *text);
}

}  // namespace torvex::servertool
