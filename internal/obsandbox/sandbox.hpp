// Sandbox profiles in the style of pledge(2) and unveil(2): a promise string
// and a list of labelled paths with their permissions.
//
// Profiles are checked on every start and a malformed one stops the program.
// Whether the operations also confine the process depends on the platform:
// on Linux they only check their arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::obsandbox {

// One path the program may use.
struct Path {
  std::string Label;  // short lower-case role, named in messages
  std::string Name;   // absolute path
  std::string Perms;  // "r", "c", "x", "rw", "rx" or "rwc"

  friend bool operator==(const Path&, const Path&) = default;
};

struct Profile {
  std::string Name;      // program and command, such as "torvex-worker/deploy"
  std::string Promises;  // promise names separated by single blanks
  std::vector<Path> Paths;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The five promise strings every profile is made of, and the one a program
// that starts child programs is applied with.
inline constexpr std::string_view kPromisesSMTP = "stdio rpath wpath cpath fattr flock inet dns";
inline constexpr std::string_view kPromisesWorker =
    "stdio rpath wpath cpath fattr flock inet proc exec";
inline constexpr std::string_view kPromisesSubversion =
    "stdio rpath wpath cpath fattr flock proc exec";
inline constexpr std::string_view kPromisesWrite = "stdio rpath wpath cpath fattr flock";
inline constexpr std::string_view kPromisesRead = "stdio rpath wpath flock";
inline constexpr std::string_view kExecPromises =
    "stdio rpath wpath cpath fattr flock proc prot_exec unveil";

// The ten fixed path entries that profiles copy unchanged, in their fixed order.
std::span<const Path> FixedPaths();

// The fixed entry with this label, or nullptr.
const Path* FindFixedPath(std::string_view label);

// The profile check: a name and promises, then every path with a label, an
// absolute name and known permissions. Duplicates are allowed.
base::Error Validate(const Profile& profile);

// The first, wide restriction, taken before the configuration is read. Always
// succeeds here.
base::Error Begin(std::string_view promises);

// Narrows the promises of the running program; the promises must not be empty.
base::Error Narrow(std::string_view runtime_promises);

// Applies a profile to the running program; here that is Validate.
base::Error Apply(const Profile& profile);

// Applies a profile to a program that will start children under
// `exec_promises`; empty exec promises are refused like an empty profile.
base::Error ApplyForExec(const Profile& profile, std::string_view exec_promises);

// Restricts the running program to `runtime_promises` and the programs it
// executes to `exec_promises`, for a process whose only remaining job is to
// start its child; both must be non-empty.
base::Error PledgeForExec(std::string_view runtime_promises, std::string_view exec_promises);

}  // namespace torvex::obsandbox
