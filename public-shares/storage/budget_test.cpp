/*
 * Exercises budget grouping and root checks against a real temporary directory tree. Most budget
 * tests replace the capacity probe with a fake that assigns devices by path, so sums and errors
 * are predictable while the path resolution still runs on actual files and links. One test uses
 * the real probe, and the root test works with system paths and a link to /tmp.
 */
#include "public-shares/storage/budget.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/files.hpp"

namespace torvex::publicshares::storage {
namespace {

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("budget-test-");
    ASSERT_TRUE(dir);
    // budgetPath returns paths with links resolved, so the fixture's own prefix must be resolved
    // as well, or the fake probe and the expected paths would not match.
    dir_ = std::filesystem::canonical(*dir).string();
    std::filesystem::create_directories(dir_ + "/a");
    std::filesystem::create_directories(dir_ + "/b");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // dev:1 for paths under a, dev:2 otherwise; free space by device.
  capacityProbe Probe(std::int64_t one, std::int64_t two) {
    // The amounts are copied into the closure, but dir_ is read through this, so the probe must
    // not outlive the fixture.
    return [=, this](const std::string& p) -> base::Result<CapacityObservation> {
      if (p.starts_with(dir_ + "/a")) return CapacityObservation{"dev:1", one};
      return CapacityObservation{"dev:2", two};
    };
  }
  std::string dir_;
};

// The inputs are interleaved across devices on purpose. Device 1 gets 7 + 11 = 18 and device 2
// gets 5 + 1 = 6, with paths sorted whatever the input order. Both /a/z/new and /a/y are missing
// and are measured at /a.
TEST_F(BudgetTest, GroupsByDeviceWithSumsAndSortedPaths) {
  base::Result<std::vector<VolumeBudget>> v = inspectBudgets(
      {{dir_ + "/b/x", 5}, {dir_ + "/a/z/new", 7}, {dir_ + "/a/y", 11}, {dir_ + "/b", 1}},
      Probe(100, 200));
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].Device, "dev:1");
  EXPECT_EQ((*v)[0].Paths, (std::vector<std::string>{dir_ + "/a/y", dir_ + "/a/z/new"}));
  EXPECT_EQ((*v)[0].Required, 18);
  EXPECT_EQ((*v)[0].Available, 100);
  EXPECT_EQ((*v)[0].Reserve, 16 * 1024 * 1024);
  EXPECT_EQ((*v)[1].Paths, (std::vector<std::string>{dir_ + "/b", dir_ + "/b/x"}));
  EXPECT_EQ((*v)[1].Required, 6);
}

TEST_F(BudgetTest, Refusals) {
  std::ofstream(dir_ + "/file") << "x";
  // The link's target is never created, so stat fails on the link while lstat succeeds.
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Each case reaches a different stage: input validation, path resolution, the probe, or the sum.
  // In the overflow case the first budget already fills the 64-bit range, so one more byte on the
  // same device is refused.
  struct Case {
    std::vector<Budget> budgets;
    capacityProbe probe;
    std::string error;
  } cases[] = {
      {{{"rel", 1}}, Probe(1, 1), "storage budget needs an absolute path and nonnegative size"},
      {{{dir_ + "/a", -1}}, Probe(1, 1), "storage budget needs an absolute path and nonnegative size"},
      {{{dir_ + "/file", 1}}, Probe(1, 1), "storage ancestor is not a directory: " + dir_ + "/file"},
      {{{dir_ + "/file/x", 1}}, Probe(1, 1), "stat " + dir_ + "/file/x: Not a directory"},
      {{{dir_ + "/dangling/x", 1}}, Probe(1, 1), "unresolved storage path: " + dir_ + "/dangling"},
      {{{dir_ + "/a", max}, {dir_ + "/a/b", 1}}, Probe(1, 1), "storage budget overflow"},
      {{{dir_ + "/a", 1}}, Probe(-1, 1), "invalid filesystem capacity observation"},
      {{{dir_ + "/a", 1}},
       [](const std::string&) -> base::Result<CapacityObservation> {
         // Stands for a probe that fails outright; the expected text shows the budget's path put
         // in front of the cause.
         return base::Fail(base::Errorf("statfs broke"));
       },
       "inspect storage " + dir_ + "/a: statfs broke"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<VolumeBudget>> v = inspectBudgets(c.budgets, c.probe);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST_F(BudgetTest, RealProbeSeesThisFileSystem) {
  base::Result<std::vector<VolumeBudget>> v = InspectBudgets({{dir_ + "/a/new", 1}, {dir_ + "/b", 2}});
  ASSERT_TRUE(v) << v.error().text();
  // Both directories lie in the same temporary tree, so one volume with 1 + 2 = 3 is expected.
  // Free space varies by machine and is only required to be positive.
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Required, 3);
  EXPECT_GT((*v)[0].Available, 0);
  EXPECT_EQ((*v)[0].Device.rfind("dev:", 0), 0u);
}

TEST_F(BudgetTest, PersistentRoot) {
  // Nothing exists below the link, so the check has to resolve the link and put x/y back on before
  // it can see /tmp.
  ASSERT_EQ(::symlink("/tmp", (dir_ + "/totmp").c_str()), 0);
  for (const std::string& bad : {std::string("/var/tmp/downloads"), std::string("/tmp"),
                                 std::string("/var/tmp/"), dir_ + "/totmp/x/y"}) {
    base::Error err = PersistentRoot(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.text(), "public download root " + bad +
                              " resolves into temporary storage; select a persistent volume");
  }
  for (const std::string& bad : {std::string("/"), std::string("rel"), std::string("/x/..")}) {
    base::Error err = PersistentRoot(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.text(), "public download root must be an absolute dedicated directory");
  }
  EXPECT_FALSE(PersistentRoot("/var/torvex-downloads"));
  // Shares the text "/var/tmp" but is a different directory, so a plain prefix test would wrongly
  // refuse it.
  EXPECT_FALSE(PersistentRoot("/var/tmpx/downloads"));
}

}  // namespace
}  // namespace torvex::publicshares::storage
