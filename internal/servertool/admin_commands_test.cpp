#include "internal/servertool/admin_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/servertool/profile.hpp"

namespace torvex::servertool {
namespace {

// Whether an entry of the profile lets the command make files at `path`.
bool creates(const obsandbox::Profile& profile, const std::string& path) {
  for (const obsandbox::Path& p : profile.Paths) {
    const bool covers = path == p.Name || path.starts_with(p.Name + "/");
    if (covers && p.Perms.find('w') != std::string::npos &&
        p.Perms.find('c') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A command inside the storage write gate completes as a writer, and one
// that writes may create files: the profile its access record derives must
// allow both, or the sandbox would stop it half way.
TEST(AdminCommands, GatedAndWritingCommandsMayDoWhatTheyDo) {
  activation::Config activation;
  activation.Root = "/var/act";
  activation.AuthorizedKeysFile = "/var/act/authorized_keys";
  activation.AuthzFile = "/etc/torvex/service-authz";
  int gated = 0;
  for (const adminCommand& command : adminCommands()) {
    if (command.access == nullptr) continue;
    SCOPED_TRACE(std::string(command.name));
    const obsandbox::Profile profile =
        repositoryProfile("/var/onb", *command.access, activation, "/var/results", "",
                          "/var/shares");
    if (command.gate != adminGate::kNone) {
      ++gated;
      EXPECT_TRUE(creates(profile, "/var/act/capacity-active-writers"));
      EXPECT_TRUE(creates(profile, "/var/act/state-observation"));
    }
    if (command.access->write) {
      EXPECT_NE(PromiseChoice(*command.access).find("cpath"), std::string_view::npos);
    }
  }
  EXPECT_GT(gated, 10);
  const adminCommand* share_delete = findAdminCommand("share delete");
  ASSERT_NE(share_delete, nullptr);
  EXPECT_TRUE(share_delete->access->write);
  EXPECT_TRUE(share_delete->access->needCapacityWriter);
}

}  // namespace
}  // namespace torvex::servertool
