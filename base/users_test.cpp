/*
 * Runs the lookups against the account database of the machine, so it needs a root user with home
 * /root, a root group and a user named nobody. Found entries are compared by field, missing ones
 * by wrapped error and exact message.
 */
#include "base/users.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

TEST(Users, LooksUpRootAndNobody) {
  Result<UserInfo> root = LookupUser("root");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->home, "/root");
  EXPECT_FALSE(root->shell.empty());

  Result<UserInfo> nobody = LookupUser("nobody");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_NE(nobody->uid, 0u);
  // The uid of nobody differs between systems, so it comes from the first answer instead of a
  // constant.
  Result<UserInfo> by_id = LookupUserById(nobody->uid);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->name, "nobody");
  EXPECT_EQ(by_id->gid, nobody->gid);

  Result<GroupInfo> group = LookupGroup("root");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->gid, 0u);
  EXPECT_EQ(group->name, "root");
}

TEST(Users, MissingEntriesAreDistinguishable) {
  Result<UserInfo> user = LookupUser("no-such-user-torvex");
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(user.error().is(ErrUnknownUser));
  EXPECT_EQ(user.error().text(), "user: unknown user no-such-user-torvex");

  // Above 2147483647, so the message would show a negative number if the uid were formatted as a
  // signed 32-bit value.
  Result<UserInfo> id = LookupUserById(3999999999u);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().is(ErrUnknownUser));
  EXPECT_EQ(id.error().text(), "user: unknown userid 3999999999");

  Result<GroupInfo> group = LookupGroup("no-such-group-torvex");
  ASSERT_FALSE(group.has_value());
  EXPECT_TRUE(group.error().is(ErrUnknownGroup));
  EXPECT_EQ(group.error().text(), "group: unknown group no-such-group-torvex");
}

}  // namespace
}  // namespace torvex::base
