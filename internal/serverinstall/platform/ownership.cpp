/*
 * Turns account names into numeric ids, and reads or sets the ids of a path with calls that act on
 * a link itself. Resolve looks up both names before it checks either id, so an unknown group is
 * reported ahead of an unusable uid. No state is kept between calls.
 */
#include "internal/serverinstall/platform/ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/quote.hpp"
#include "base/users.hpp"

namespace torvex::serverinstall::platform {
namespace {

// Ids are taken as signed 32-bit decimal numbers; anything else, such as
// the all-ones "no id" value, is refused rather than applied.
base::Result<std::int64_t> ParseIdentityID(std::string_view kind, const std::string& text,
                                           const std::string& name) {
  std::int32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that does not fit and accepts a minus sign, hence the
  // checks on the end and the sign. 4294967295 is above 2147483647, so ec reports it as out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || id < 0) {
    return base::Fail(base::Errorf("bad {} {} for {}", kind, base::quote(text), name));
  }
  return id;
}

}  // namespace

base::Result<Ownership> SystemOwnership::Resolve(const std::string& owner,
                                                 const std::string& group) const {
  base::Result<base::UserInfo> user = base::LookupUser(owner);
  if (!user) return base::Fail(base::Wrapf(user.error(), "lookup owner {}: {}", base::quote(owner)));
  base::Result<base::GroupInfo> grp = base::LookupGroup(group);
  if (!grp) return base::Fail(base::Wrapf(grp.error(), "lookup group {}: {}", base::quote(group)));
  base::Result<std::int64_t> uid = ParseIdentityID("uid", std::to_string(user->uid), owner);
  if (!uid) return base::Fail(uid.error());
  base::Result<std::int64_t> gid = ParseIdentityID("gid", std::to_string(grp->gid), group);
  if (!gid) return base::Fail(gid.error());
  return Ownership{*uid, *gid};
}

base::Result<Ownership> SystemOwnership::Stat(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  // Widening keeps large ids positive; unlike in Resolve, no upper limit is applied here.
  return Ownership{static_cast<std::int64_t>(st.st_uid), static_cast<std::int64_t>(st.st_gid)};
}

base::Error SystemOwnership::Apply(const std::string& path, const Ownership& ownership) const {
  int rc = 0;
  // A call interrupted by a signal is repeated; other failures end the loop.
  do {
    rc = ::lchown(path.c_str(), static_cast<uid_t>(ownership.UID), static_cast<gid_t>(ownership.GID));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::SystemError("lchown " + path, errno);
  return {};
}

}  // namespace torvex::serverinstall::platform
