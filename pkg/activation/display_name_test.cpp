/*
 * Runs the display name reconciliation against a real svn repository and working copy. The fixture
 * publishes two clients and turns the first one's view back to version 1, so one view needs an
 * upgrade and the other does not. The tests then follow the head revision, the generations and the
 * working copy through successful, repeated and refused commits. The last test feeds the view
 * reader directly, without a manager.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::activation {
namespace {

using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::WriteFile;

class DisplayNameTest : public ::testing::Test {
 protected:
  Server server{true};
  base::Context ctx = base::Background();

  std::string ViewPath(int n) const { return server.wc() + "/clients/" + Id(n) + "/view.json"; }
  // Reads the view from the repository rather than the working copy, so a change that was written
  // but not committed does not count.
  clientview::View Committed(int n) {
    base::Result<clientview::View> view =
        clientview::Decode(server.Committed("clients/" + Id(n) + "/view.json"));
    EXPECT_TRUE(view) << view.error().text();
    return view ? *view : clientview::View{};
  }
  // Clients 1 and 2 published, the first one's view put back to version 1.
  void Publish(const Manager& m) {
    for (int n : {1, 2}) {
      ASSERT_TRUE(m.Publish(ctx, testing::StageClient(server, m, n, 1, true)));
    }
    // The file is edited as text, so nothing but the version in the schema string changes.
    std::string text = ReadFile(ViewPath(1));
    const std::string v2 = "torvex.client-view/v2";
    text.replace(text.find(v2), v2.size(), "torvex.client-view/v1");
    WriteFile(ViewPath(1), text);
    // Committed with the plain svn tool, so the old view is in the repository and the working copy
    // has no pending edit when the manager starts.
    ASSERT_EQ(repoworker::testing::RunTool(repoworker::testing::kSvn,
                                           {"commit", "-q", "-m", "v1", "--", server.wc()})
                  .exit_code,
              0);
  }
};

TEST_F(DisplayNameTest, UpgradesAndRenamesOnceThenCommitsNothing) {
  Manager m = server.NewManager();
  Publish(m);
  clientview::View before1;
  ASSERT_FALSE(base::json::Decode(server.Committed("clients/" + Id(1) + "/view.json"), before1));
  ASSERT_EQ(before1.schema, "torvex.client-view/v1");
  const clientview::View before2 = Committed(2);
  // The baseline for the revision counts below, taken after the fixture's own commits.
  const long head = server.Head();

  // The name already right: only the version 1 view changes.
  base::Result<int> updated = m.ReconcileServerDisplayName(ctx);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(*updated, 1);
  EXPECT_EQ(server.Head(), head + 1);
  clientview::View after = Committed(1);
  EXPECT_EQ(after.schema, "torvex.client-view/v2");
  EXPECT_EQ(after.generation, before1.generation + 1);
  EXPECT_EQ(after.generated_at, testing::FixedNow());
  // The second view is compared whole, so a raised generation or a new time on an untouched client
  // would fail here.
  EXPECT_EQ(Committed(2), before2);

  // A second run finds both views right: it reports 0 and creates no revision.
  updated = m.ReconcileServerDisplayName(ctx);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 0);
  EXPECT_EQ(server.Head(), head + 1);

  server.config.ServerDisplayName = "Archiwum Firmy";
  // A manager holds its own copy of the settings, so the new name takes effect only through a new
  // one.
  Manager renamed = server.NewManager();
  updated = renamed.ReconcileServerDisplayName(ctx);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(*updated, 2);
  // Two views changed but the head moved by one more revision, from head + 1 to head + 2, because
  // they are committed together.
  EXPECT_EQ(server.Head(), head + 2);
  EXPECT_EQ(Committed(2).server_display_name, "Archiwum Firmy");
  // One above the original generation: the first two runs skipped this client and only the rename
  // raised it.
  EXPECT_EQ(Committed(2).generation, before2.generation + 1);
}

TEST_F(DisplayNameTest, AFailedCommitLeavesTheWorkingCopyClean) {
  Manager m = server.NewManager();
  Publish(m);
  const long head = server.Head();
  const std::string committed = server.Committed("clients/" + Id(1) + "/view.json");
  // A pre-commit hook that exits with 1 makes svn refuse the commit after the views have been
  // rewritten on disk. It has to be executable for svn to run it.
  WriteFile(server.repo() + "/hooks/pre-commit", "#!/bin/sh\nexit 1\n", 0755);
  base::Result<int> updated = m.ReconcileServerDisplayName(ctx);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text().rfind("svn commit server display name: ", 0), 0u)
      << updated.error().text();
  EXPECT_EQ(server.Head(), head);
  // The rewritten view is back to its committed version 1 text, which shows that the rollback ran.
  EXPECT_EQ(ReadFile(ViewPath(1)), committed);
}

TEST_F(DisplayNameTest, ViewReaderRefusals) {
  const std::string path = server.dir() + "/view.json";
  // Each text fails at a different check: the schema, the data after the first value, and strict
  // decoding, which does not accept the unknown field "extra".
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"schema":"torvex.client-view/v3"})", "unsupported client view schema \"torvex.client-view/v3\""},
      {R"({"schema":"torvex.client-view/v2"} {})", "client view contains trailing data"},
      {R"({"schema":"torvex.client-view/v2","extra":1})", "decode client view: "},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.text);
    auto loaded = loadViewForServerDisplayNameUpgrade(path, "x");
    ASSERT_FALSE(loaded) << c.text;
    // Only the beginning is compared, because a decoding error goes on with the decoder's own
    // words.
    EXPECT_EQ(loaded.error().text().rfind(c.want, 0), 0u) << loaded.error().text();
  }
  // The trailing newline is deliberate: blank space after the object must not be refused as
  // trailing data.
  WriteFile(path, "{\"schema\":\"torvex.client-view/v2\",\"server_display_name\":\"x\"}\n");
  auto same = loadViewForServerDisplayNameUpgrade(path, "x");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->first);
  auto other = loadViewForServerDisplayNameUpgrade(path, "y");
  ASSERT_TRUE(other);
  // The same stored file differs or not depending only on the name asked for: "x" matches it and
  // "y" does not.
  EXPECT_TRUE(other->first);
  EXPECT_EQ(other->second.server_display_name, "y");
}

}  // namespace
}  // namespace torvex::activation
