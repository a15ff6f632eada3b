// torvex-admin: the operator's command line. One process per command: the
// router picks the command by its two words, checks the flags where the
// command table says so, and runs writing commands a second time inside the
// storage write gate as a writer.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// `args` are those after the program name.
int RunAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `args` still begin with the two command words; `admitted` is true on the
// pass inside the storage write gate.
int runAdminRoute(std::string_view config_path, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, bool admitted);

// "usage: torvex-admin [-config path] <flag set name> <synopsis>", then the
// flags with their defaults, on `err`; returns 64.
int adminUsage(std::ostream& err, const base::FlagSet& flags, std::string_view synopsis);

// "torvex-admin: <error>"; 65 for the onboarding store's own "not found" and
// "ticket already exists" (the very sentinels), 70 otherwise.
int adminError(std::ostream& err, const base::Error& error);

// `label`: `error` on `err`; returns `status`.
int adminFail(std::ostream& err, std::string_view label, const base::Error& error, int status);

// Writes one result document; 0, or 70 when the write fails.
template <class T>
int writeAdminResult(std::ostream& out, const T& value) {
  return writeJSON(out, value) ? 70 : 0;
}

// torvex.onboarding-admin/v1 with schema, request_id and status "ok" only;
// 0, or 70 when the write fails.
int writeAdminEmpty(std::ostream& out, std::string_view request_id);
// A fresh random request id for a result.
std::string adminRequestID();

// The one mail delivery pass after a command stored its record, with its
// standard output discarded. The record stays stored and its mail queued
// whatever the pass does, so a failed pass does not end the command: one
// more line "<label>: stored; the mail step failed (see above)" follows the
// pass's own diagnostics and the command prints its result all the same.
void runAdminMailStep(const onboarding::Files& files, const serverconfig::Config& config,
                      std::ostream& err, std::string_view label);

// The command's flags of the table on `flags` (which holds the values),
// parsed from `args`; its usage line and nothing on a parse error or a
// leftover argument.
std::optional<struct adminFlagValues> parseAdminFlags(std::string_view command,
                                                      base::FlagSet& flags,
                                                      const std::vector<std::string>& args,
                                                      std::ostream& err);

// ticket create's e-mail (first, or by its flag) and flags; the fixed usage
// on `err` and nothing when they do not parse.
struct ticketCreateArgs {
  std::string email;
  base::Duration ttl;
  std::string join_realm_alias;
};
std::optional<ticketCreateArgs> parseTicketCreateArgs(std::vector<std::string> args,
                                                      std::ostream& err);

// A flag set named `command` reporting its errors to `err` (the usage
// printed by the caller).
void prepareAdminFlags(base::FlagSet& flags, std::ostream& err);

}  // namespace torvex::servertool
