// torvex-admin: the operator's command line. One process per command: the
// router picks the command by its two words, checks the flags where the
// command table says so, and runs writing commands a second time inside the
// storage write gate as a writer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"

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

// A flag set named `command` reporting its errors to `err` (the usage
// printed by the caller).
void prepareAdminFlags(base::FlagSet& flags, std::ostream& err);

}  // namespace torvex::servertool
