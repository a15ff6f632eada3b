#include "internal/serverinstall/state/records.hpp"

#include <gtest/gtest.h>

namespace torvex::serverinstall::state {
namespace {

State Recorded(std::uint64_t sequence, std::uint64_t epoch, std::string release) {
  State s;
  s.highest_sequence = sequence;
  s.security_epoch = epoch;
  s.installed_release = std::move(release);
  return s;
}

TEST(FreshnessTest, Rules) {
  struct Case {
    State state;
    std::uint64_t sequence;
    std::uint64_t epoch;
    std::string release;
    std::string error;  // empty: accepted
  };
  const State r7 = Recorded(7, 2, "r7");
  const std::vector<Case> cases = {
      {State{}, 1, 1, "r1", ""},
      {State{}, 0, 1, "r1", "release rollback refused: release carries no sequence/security_epoch"},
      {State{}, 1, 0, "r1", "release rollback refused: release carries no sequence/security_epoch"},
      {r7, 7, 2, "r7", ""},
      {r7, 8, 2, "r8", ""},
      {r7, 9, 5, "r9", ""},
      {r7, 7, 2, "r7b", "release rollback refused: releases \"r7\" and \"r7b\" both claim sequence 7"},
      {r7, 6, 2, "r6", "release rollback refused: sequence 6 is older than the installed 7"},
      {r7, 8, 1, "r8", "release rollback refused: security epoch 1 is older than the installed 2"},
      {r7, 6, 1, "r6", "release rollback refused: security epoch 1 is older than the installed 2"},
      // Counters without a recorded release (after a rollback past the
      // first entry) accept a release of the same sequence.
      {Recorded(7, 2, ""), 7, 2, "r7c", ""},
  };
  for (const Case& c : cases) {
    base::Error err = c.state.CheckFreshness(c.sequence, c.epoch, c.release);
    EXPECT_EQ(err.text(), c.error) << c.release << " " << c.sequence << "/" << c.epoch;
    EXPECT_EQ(err.is(ErrRollback), !c.error.empty());
  }
}

TEST(PredicatesTest, FirstInstallAndAdoption) {
  State s;
  EXPECT_TRUE(s.IsFirstInstall());
  EXPECT_TRUE(s.CanAdopt());

  for (auto set : std::vector<void (*)(State&)>{
           [](State& x) { x.installed_release = "r1"; },
           [](State& x) { x.installed_at = "2026-01-15T09:30:12Z"; },
           [](State& x) { x.highest_sequence = 1; },
           [](State& x) { x.security_epoch = 1; },
           [](State& x) { x.history.push_back({}); },
       }) {
    State x;
    set(x);
    EXPECT_FALSE(x.CanAdopt());
    EXPECT_TRUE(x.IsFirstInstall());
  }
  // An empty system record is still a system record.
  s.system = SystemState{};
  EXPECT_FALSE(s.IsFirstInstall());
  EXPECT_FALSE(s.CanAdopt());
}

TEST(RecordsTest, EncodingLeavesOutExactlyTheEmptyOptionalMembers) {
  State s;
  s.installed_release = "r2";
  s.system = SystemState{};
  HistoryEntry e;
  e.release_id = "r2";
  e.installed_at = "2026-01-15T09:30:12Z";
  e.backup_dir = "/var/torvex/install-backup/20260115T093012Z-ab12";
  BackupFile added;
  added.target = "/usr/local/sbin/torvex-admin";
  BackupFile replaced;
  replaced.target = "/etc/torvex/server.json";
  replaced.backup_path = e.backup_dir + "/etc/torvex/server.json";
  replaced.existed = true;
  replaced.mode_before = "0600";
  replaced.uid_before = 0;
  replaced.gid_before = 0;
  e.files = {added, replaced};
  s.history = {e};
  base::Result<std::string> text = base::json::EncodeCompact(s);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"installed_release":"r2","system":{},"history":[{"release_id":"r2",)"
            R"("installed_at":"2026-01-15T09:30:12Z","backup_dir":"/var/torvex/install-backup/)"
            R"(20260115T093012Z-ab12","files":[{"target":"/usr/local/sbin/torvex-admin",)"
            R"("existed":false},{"target":"/etc/torvex/server.json","backup_path":)"
            R"("/var/torvex/install-backup/20260115T093012Z-ab12/etc/torvex/server.json",)"
            R"("existed":true,"mode_before":"0600","uid_before":0,"gid_before":0}]}]})");

  State back;
  ASSERT_FALSE(base::json::Decode(*text, back));
  EXPECT_EQ(back.history[0].files[1].uid_before, std::optional<std::int64_t>(0));
  EXPECT_EQ(back.history[0].files[0].uid_before, std::nullopt);
  EXPECT_FALSE(back.IsFirstInstall());
}

}  // namespace
}  // namespace torvex::serverinstall::state
