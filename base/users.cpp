/*
 * Looks up users and groups through the reentrant calls of the C library. Each public function
 * hands its own call and a converter to one shared retry loop, which fills an optional and returns
 * an errno. The function then tests the optional first and the errno second, and reports an
 * unknown name or id only when neither says otherwise.
 */
#include "base/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace torvex::base {

const Error ErrUnknownUser = Error::New("unknown user");
const Error ErrUnknownGroup = Error::New("unknown group");

namespace {

// A buffer that has reached this size is not doubled again, so a further ERANGE goes back to the
// caller as an ordinary failure.
constexpr std::size_t kMaxBuffer = 1 << 20;

std::size_t InitialBuffer(int name) {
  // sysconf gives -1 when the system states no limit, so 1024 is a starting size that the ERANGE
  // loop can enlarge.
  long n = ::sysconf(name);
  return n > 0 ? static_cast<std::size_t>(n) : 1024;
}

// Calls a getpw*_r / getgr*_r function with a buffer grown on ERANGE and
// converts the entry while the buffer its strings point into is alive.
// Returns the errno it ended with (0 also when nothing was found).
template <class Entry, class Out, class Call, class Convert>
int Lookup(int size_name, std::optional<Out>& out, Call call, Convert convert) {
  std::vector<char> buf(InitialBuffer(size_name));
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int rc = call(&entry, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry leaves the pointer null, so out stays empty and rc tells absence from
    // failure.
    if (found != nullptr) out = convert(entry);
    return rc;
  }
}

UserInfo FromPasswd(const passwd& pw) {
  // Building a std::string from a null pointer is undefined, hence the empty fallbacks.
  return UserInfo{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir != nullptr ? pw.pw_dir : "",
                  pw.pw_shell != nullptr ? pw.pw_shell : ""};
}

}  // namespace

Result<UserInfo> LookupUser(std::string_view name) {
  // getpwnam_r needs a terminating NUL, which a string_view does not promise.
  std::string key(name);
  std::optional<UserInfo> user;
  int rc = Lookup<passwd>(
      _SC_GETPW_R_SIZE_MAX, user,
      [&](passwd* e, char* b, std::size_t n, passwd** f) {
        return ::getpwnam_r(key.c_str(), e, b, n, f);
      },
      FromPasswd);
  if (user) return *user;
  if (rc != 0) return Fail(SystemError("user: lookup username " + key, rc));
  return Fail(Error::Wrapping(ErrUnknownUser, "user: unknown user " + key));
}

Result<UserInfo> LookupUserById(uid_t uid) {
  std::optional<UserInfo> user;
  int rc = Lookup<passwd>(
      _SC_GETPW_R_SIZE_MAX, user,
      [&](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); },
      FromPasswd);
  if (user) return *user;
  if (rc != 0) return Fail(SystemError(fmt::format("user: lookup userid {}", uid), rc));
  return Fail(Error::Wrapping(ErrUnknownUser, fmt::format("user: unknown userid {}", uid)));
}

Result<GroupInfo> LookupGroup(std::string_view name) {
  std::string key(name);
  std::optional<GroupInfo> info;
  int rc = Lookup<group>(
      _SC_GETGR_R_SIZE_MAX, info,
      [&](group* e, char* b, std::size_t n, group** f) {
        return ::getgrnam_r(key.c_str(), e, b, n, f);
      },
      [](const group& g) {
        return GroupInfo{g.gr_name, g.gr_gid};
      });
  if (info) return *info;
  if (rc != 0) return Fail(SystemError("group: lookup groupname " + key, rc));
  return Fail(Error::Wrapping(ErrUnknownGroup, "group: unknown group " + key));
}

}  // namespace torvex::base
