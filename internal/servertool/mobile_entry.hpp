// torvex-mobile-v1, the forced command of every mobile device's key: it
// either hands a pairing step to the worker or serves exactly one framed
// request of the mobile protocol and exits.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mobileworker/dispatcher.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "pkg/repoworker/gui_blob.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kMobileConfigPath = "/etc/torvex/server.json";
inline constexpr std::string_view kMobileWorkerPath = "/usr/local/libexec/torvex/torvex-worker";

// Replaces the process with the worker's `sub_command` for the pairing
// step; returns only the exec's failure.
using MobileWorkerExec = std::function<base::Error(
    const std::string& sub_command, const std::string& operation_id, const std::string& client_id)>;

// argv "torvex-worker <sub-command> <operation id> <client id>", an empty
// environment.
base::Error execMobileWorkerSubcommand(const std::string& sub_command,
                                       const std::string& operation_id,
                                       const std::string& client_id);

// `args` are those after the program name. The exit status.
int runMobileEntry(std::string_view config_path, const std::string& ledger_dir,
                   const std::vector<std::string>& args, const EnvLookup& env,
                   const MobileWorkerExec& exec, int in, int out, std::ostream& err);

// Writing requests enter the storage write gate rooted at the activation
// root and are refused while the archive admission fence is held. Held
// writes read as ErrStorageFull, which the device is told as "storage.full".
mobileworker::WriteAdmission mobileWriteAdmission(std::string activation_root);

// The twelve paths mobile work uses, in their fixed order.
std::vector<obsandbox::Path> mobileUnveilPaths(const std::string& repositories_root,
                                               const std::string& service_wc,
                                               const std::string& gui_blob_root,
                                               const std::string& ledger_dir,
                                               const std::string& svn,
                                               const std::string& svnlook);

// A realm's drawers, read from the GUI blob store without writing.
struct drawerBlobReader : mobileworker::DrawerReader {
  repoworker::GUIBlobStore Store;
  explicit drawerBlobReader(repoworker::GUIBlobStore store) : Store(std::move(store)) {}
  [[nodiscard]] base::Result<guiblob::State> Read(const base::Context& ctx,
                                                  std::string_view realm_id) const override;
};

}  // namespace torvex::servertool
