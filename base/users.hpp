// User and group lookup through the system's databases (NSS).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

// Wrapped by the not-found answers: "user: unknown user <name>",
// "user: unknown userid <uid>", "group: unknown group <name>".
extern const Error ErrUnknownUser;   // "unknown user"
extern const Error ErrUnknownGroup;  // "unknown group"

struct UserInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
  std::string shell;
};

struct GroupInfo {
  std::string name;
  gid_t gid = 0;
};

Result<UserInfo> LookupUser(std::string_view name);
Result<UserInfo> LookupUserById(uid_t uid);
Result<GroupInfo> LookupGroup(std::string_view name);

}  // namespace torvex::base
