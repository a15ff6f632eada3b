// Sandbox profiles derived from access records, and the sandbox operations
// the command layer calls.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/activation/config.hpp"

namespace torvex::servertool {

// The sandbox operations, replaceable by tests; they hold obsandbox's Begin,
// Narrow, Apply and ApplyForExec.
extern std::function<base::Error(std::string_view promises)> sandboxBegin;
extern std::function<base::Error(std::string_view runtime_promises)> sandboxNarrow;
extern std::function<base::Error(const obsandbox::Profile& profile)> sandboxApply;
extern std::function<base::Error(const obsandbox::Profile& profile, std::string_view exec_promises)>
    sandboxApplyForExec;

// The promise string of an access record, first match: SMTP, worker key,
// Subversion, writing, otherwise read-only (obsandbox::kPromises*).
std::string_view PromiseChoice(const toolAccess& access);

// The labelled paths of an access record, in their fixed order, named
// `access.name` and carrying its promise choice. Pure: no file is looked
// at, and nothing is checked; an empty root where a path is needed gives an
// entry that obsandbox::Validate refuses.
obsandbox::Profile repositoryProfile(std::string_view onboarding_root, const toolAccess& access,
                                     const activation::Config& activation,
                                     std::string_view results_root,
                                     std::string_view deletion_archive_root,
                                     std::string_view public_share_state_root);

// Whether `archive_root` needs an entry of its own beside the results
// root's: false when it is empty, the results root itself or below it.
bool deletionArchiveNeedsOwnUnveil(std::string_view results_root, std::string_view archive_root);

// Whether the parent of an atomically replaced file needs an "rwc" entry of
// its own: false when the file path is empty or its parent lies in or below
// `covered_root`.
bool atomicFileParentNeedsOwnUnveil(std::string_view covered_root, std::string_view file_path);

}  // namespace torvex::servertool
