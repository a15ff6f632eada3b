// repo check-state of the built torvex-admin over what the built worker's
// CREATE_REPOSITORY leaves when it is killed at its crash points.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/harness/storage_harness.hpp"

namespace torvex::e2e {
namespace {

class AdminCrashE2E : public StorageE2E {
 protected:
  void SetUp() override {
    StorageE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The onboarding store every command's state includes.
    for (const char* area : {"", "/tickets", "/operations", "/audit"}) {
      std::filesystem::create_directories(dir_ + "/onboarding" + area);
      ASSERT_EQ(::chmod((dir_ + "/onboarding" + area).c_str(), 0700), 0);
    }
    WriteText(dir_ + "/onboarding/.toolchain.lock", "", 0600);
  }
  // The one record check-state reports, or a null value.
  base::json::Value Reported() {
    Outcome run = RunInNamespace({TORVEX_ADMIN_PATH, "-config", "/etc/torvex/server.json",
                                  "repo", "check-state"});
    EXPECT_EQ(run.status, 0) << run.err;
    base::json::Value doc;
    EXPECT_FALSE(base::json::Decode(run.out, doc)) << run.out;
    const base::json::Value* records = doc.find("records");
    if (records == nullptr || records->array().size() != 1) {
      ADD_FAILURE() << run.out;
      return {};
    }
    return records->array()[0];
  }
  static std::string Field(const base::json::Value& r, std::string_view name) {
    const base::json::Value* v = r.find(name);
    if (v == nullptr) return "<absent>";
    if (v->kind() == base::json::Kind::kString) return v->string();
    if (v->kind() == base::json::Kind::kBool) return v->boolean() ? "true" : "false";
    return std::string(v->number());
  }
};

TEST_F(AdminCrashE2E, CheckStateOverCreationsKilledAtEachStep) {
  ASSERT_EQ(Request("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                    "88888888-2222-4333-8444-000000000001")
                .status,
            "ok");
  const struct {
    std::string svnadmin;
    std::string svn;
    std::string stage, fsfs, canonical, youngest, prunable;
  } steps[] = {
      // Killed right after svnadmin create: only the staging directory.
      {PausingWrapper("svnadmin", "create"), "/usr/bin/svn", "allocated", "true", "<absent>",
       "<absent>", "false"},
      // Killed in the publisher's commit: the repository, no record yet.
      {"/bin/false", PausingWrapper("svn", "commit"), "fsfs_created", "true", "<absent>",
       "<absent>", "false"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.stage);
    Configure(step.svnadmin, step.svn);
    CreateAndKill();
    // Only the report; the killed request's working copy changes stay.
    base::json::Value r = Reported();
    EXPECT_EQ(Field(r, "stage"), step.stage);
    EXPECT_EQ(Field(r, "repo_id"), repoID());
    EXPECT_EQ(Field(r, "fsfs_present"), step.fsfs);
    EXPECT_EQ(Field(r, "canonical_state"), step.canonical);
    EXPECT_EQ(Field(r, "youngest_revision"), step.youngest);
    EXPECT_EQ(Field(r, "prunable"), step.prunable);
  }
  // The repeat publishes; nothing was committed to the repository yet, so
  // the published creation is an empty initial one.
  Configure("/bin/false");
  ASSERT_EQ(Request("CREATE_REPOSITORY", R"({"name":"Docs"})").status, "ok");
  base::json::Value r = Reported();
  EXPECT_EQ(Field(r, "stage"), "published");
  EXPECT_EQ(Field(r, "canonical_state"), "initializing");
  EXPECT_EQ(Field(r, "youngest_revision"), "0");
  EXPECT_EQ(Field(r, "prunable"), "true");
}

}  // namespace
}  // namespace torvex::e2e
