/*
 * Checks the fallback rules of the configuration structs and the expiry of the demo policy. The
 * tests start from default-constructed or decoded structs, look at the fallbacks, and several then
 * set fields on the same object to see them take over, so the order of statements matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/serverconfig/config.hpp"

namespace torvex::serverconfig {
namespace {

TEST(RepositoryFileTest, EffectiveRoots) {
  RepositoryFile r;
  // With no ResultsRoot the fallback is a relative path, not an empty one.
  EXPECT_EQ(r.EffectiveVadirRoot(), "vadir");
  EXPECT_EQ(r.EffectiveLoadSpoolRoot(), "load-spool");
  r.ResultsRoot = "/var/results";
  EXPECT_EQ(r.EffectiveVadirRoot(), "/var/results/vadir");
  EXPECT_EQ(r.EffectiveLoadSpoolRoot(), "/var/results/load-spool");
  r.VadirRoot = "/srv/vadir/";
  // Cleaning collapses the double slash, drops "." and lets ".." cancel "x", which leaves
  // "/srv/spool".
  r.LoadSpoolRoot = "/srv//spool/./x/..";
  EXPECT_EQ(r.EffectiveVadirRoot(), "/srv/vadir");
  EXPECT_EQ(r.EffectiveLoadSpoolRoot(), "/srv/spool");
}

TEST(RepositoryFileTest, EffectiveTools) {
  RepositoryFile r;
  EXPECT_EQ(r.EffectiveSVNLookBinary(), "");
  EXPECT_EQ(r.EffectiveSVNDumpFilterBinary(), "");
  EXPECT_EQ(r.EffectiveSVNMuccBinary(), "");
  // One path is enough to place all three tools, because each fallback takes its directory.
  r.SVNAdminBinary = "/usr/local/bin/svnadmin";
  EXPECT_EQ(r.EffectiveSVNLookBinary(), "/usr/local/bin/svnlook");
  EXPECT_EQ(r.EffectiveSVNDumpFilterBinary(), "/usr/local/bin/svndumpfilter");
  EXPECT_EQ(r.EffectiveSVNMuccBinary(), "/usr/local/bin/svnmucc");
  r.SVNLookBinary = "/opt/svn//bin/svnlook";  // given: unchanged, not cleaned
  r.SVNDumpFilterBinary = "svndumpfilter";
  EXPECT_EQ(r.EffectiveSVNLookBinary(), "/opt/svn//bin/svnlook");
  EXPECT_EQ(r.EffectiveSVNDumpFilterBinary(), "svndumpfilter");
}

TEST(RepositoryFileTest, EffectiveDays) {
  RepositoryFile r;
  EXPECT_EQ(r.EffectiveDeletionRetentionDays(), 30);
  EXPECT_EQ(r.EffectiveDataErasureMaxDays(), 90);
  // Zero is a value here, so it must not bring back 30 or 90.
  r.DeletionRetentionDays = 0;
  r.DataErasureMaxDays = 0;
  EXPECT_EQ(r.EffectiveDeletionRetentionDays(), 0);
  EXPECT_EQ(r.EffectiveDataErasureMaxDays(), 0);
}

// A JSON null must leave the optional empty; if it were stored as 0, the retention would become 0
// days instead of 30. The 12 beside it shows that the rest of the object is still decoded.
TEST(RepositoryFileTest, NullDaysCountAsAbsent) {
  File f;
  ASSERT_FALSE(base::json::Decode(
      R"({"repositories": {"deletion_retention_days": null, "data_erasure_max_days": 12}})", f));
  EXPECT_FALSE(f.Repositories.DeletionRetentionDays.has_value());
  EXPECT_EQ(f.Repositories.EffectiveDeletionRetentionDays(), 30);
  EXPECT_EQ(f.Repositories.EffectiveDataErasureMaxDays(), 12);
}

TEST(PublicSharesFileTest, Effective) {
  PublicSharesFile p;
  EXPECT_EQ(p.EffectiveStateRoot("/var/results"), "/var/results/public-shares");
  // Unlike the trash root of UploadFile, an empty results root still gives a name here.
  EXPECT_EQ(p.EffectiveStateRoot(""), "public-shares");
  EXPECT_EQ(p.EffectiveAuthorityStagingRoot(), "/var/torvex-downloads/authority");
  EXPECT_EQ(p.EffectiveMaxLeafSize(), 1073741824);
  EXPECT_EQ(p.EffectiveMaxChannelsPerRealm(), 128);
  p.StateRoot = "/srv/shares/";
  p.AuthorityStagingRoot = "/srv/staging/";
  p.MaxSize = 5;
  p.MaxChannelsPerRealm = 7;
  EXPECT_EQ(p.EffectiveStateRoot("/var/results"), "/srv/shares");
  EXPECT_EQ(p.EffectiveAuthorityStagingRoot(), "/srv/staging");
  EXPECT_EQ(p.EffectiveMaxLeafSize(), 5);
  EXPECT_EQ(p.EffectiveMaxChannelsPerRealm(), 7);
}

TEST(UploadFileTest, EffectiveTrashRootAndEnabled) {
  UploadFile u;
  EXPECT_FALSE(u.Enabled());
  EXPECT_EQ(u.EffectiveTrashRoot(""), "");
  // The trailing slash of the results root does not end up doubled.
  EXPECT_EQ(u.EffectiveTrashRoot("/var/results/"), "/var/results/upload-reject");
  u.TrashRoot = "/q/trash/";
  u.IntakeRoot = "/q/in";
  EXPECT_EQ(u.EffectiveTrashRoot("/var/results"), "/q/trash");
  EXPECT_TRUE(u.Enabled());
}

TEST(DemoPolicyTest, ExpiresAtTheExactInstant) {
  const base::Time activated = base::Time::FromUnix(1'700'000'000, 5);
  DemoPolicy on{.Enabled = true,
                .RealmTTL = std::chrono::minutes(30),
                .RealmQuota = DemoRealmQuota,
                .AddressBlock = DemoAddressBlock};
  // The start carries 5 ns, so the deadline is 1800 s later at the same 5 ns. One nanosecond
  // earlier must still be valid, which fails if the comparison drops to whole seconds.
  const base::Time end = activated.add(std::chrono::minutes(30));
  EXPECT_TRUE(on.Expired(activated, end));
  EXPECT_FALSE(on.Expired(activated, end.add(std::chrono::nanoseconds(-1))));
  EXPECT_TRUE(on.Expired(activated, end.add(std::chrono::hours(1))));
  // A default-constructed policy is disabled, so even 100 hours past the deadline it has not
  // expired.
  DemoPolicy off;
  EXPECT_FALSE(off.Expired(activated, end.add(std::chrono::hours(100))));
}

}  // namespace
}  // namespace torvex::serverconfig
