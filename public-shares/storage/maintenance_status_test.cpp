/*
 * Exercises the status check on real files in temporary roots and the decoder on plain strings. A
 * helper builds a healthy record, and the table cases vary its text, file mode, interval or time,
 * so that a case points to the rule it breaks. The expected error texts also show which stage
 * refused: file checks come before decoding, and decoding before the verdict on health. The last
 * test covers the adding of counters, on their own and inside a status.
 */
#include "public-shares/storage/maintenance_status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/files_testing.hpp"
#include "public-shares/storage/testing.hpp"

namespace torvex::publicshares::storage {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::Time kStarted = base::Time::FromUnix(1'800'000'000);
// The part below a second has to survive formatting and decoding, since the healthy cases compare
// the decoded finished_at with this value for equality.
const base::Time kFinished = base::Time::FromUnix(1'800'000'002, 500);

// An empty last_success stands for the finish time, which is what a healthy record needs. The
// extra text goes in just before the closing brace, so it must bring its own leading comma.
std::string Status(std::string_view state = "checked", std::string_view last_success = "",
                   std::string_view extra = "") {
  const std::string finished = base::FormatRFC3339(kFinished);
  return fmt::format(
      R"({{"schema":"torvex.public-storage-maintenance/v1","state":"{}",)"
      R"("started_at":"{}","finished_at":"{}","last_success":"{}",)"
      R"("removed_entries":0,"removed_files":3,"removed_bytes":10,"active_skipped":1{}}})"
      "\n",
      state, base::FormatRFC3339(kStarted), finished,
      last_success.empty() ? finished : std::string(last_success), extra);
}

TEST(CheckMaintenanceTest, JudgesTheStatusFile) {
  const base::Duration interval = seconds(30);
  const base::Time fresh = kFinished.add(seconds(1));
  const base::Time edge = kFinished.add(interval * 2);
  // Zero and -5 ns both fall back to 300 s, which puts the age limit at 600 s: 600 passes and 601
  // fails. The negative counter case names removed_files twice, first 3 and then -1, and relies on
  // the later value winning. The oversized case adds nothing but spaces, which would be a valid
  // tail, so its size alone gets it refused.
  const struct {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    mode_t mode;
    base::Duration interval;
    base::Time now;
    std::string want;  // empty: healthy
  } cases[] = {
      {"fresh", Status(), 0600, interval, fresh, ""},
      {"exactly twice the interval", Status(), 0600, interval, edge, ""},
      {"a nanosecond older", Status(), 0600, interval, edge.add(nanoseconds(1)),
       "storage maintenance failed, running or stale"},
      {"default interval 600s", Status(), 0600, base::Duration::zero(),
       kFinished.add(seconds(600)), ""},
      {"default interval stale", Status(), 0600, nanoseconds(-5),
       kFinished.add(seconds(601)), "storage maintenance failed, running or stale"},
      {"now before finish", Status(), 0600, interval, kStarted,
       "storage maintenance failed, running or stale"},
      {"running", Status("running"), 0600, interval, fresh,
       "storage maintenance failed, running or stale"},
      {"failed", Status("failed"), 0600, interval, fresh,
       "storage maintenance failed, running or stale"},
      {"last success earlier", Status("checked", base::FormatRFC3339(kStarted)), 0600, interval,
       fresh, "storage maintenance failed, running or stale"},
      {"negative counter", Status("checked", "", R"(,"removed_files":-1)"), 0600, interval, fresh,
       "storage maintenance failed, running or stale"},
      {"unknown members ignored", Status("checked", "", R"(,"later":{"x":[1]})"), 0600, interval,
       fresh, ""},
      {"wrong schema", R"({"schema":"x","state":"checked"})", 0600, interval, fresh,
       "storage maintenance failed, running or stale"},
      {"mode 0640", Status(), 0640, interval, fresh, "unsafe maintenance status"},
      {"too large", Status() + std::string(16384, ' '), 0600, interval, fresh,
       "unsafe maintenance status"},
      {"two values", Status() + Status(), 0600, interval, fresh, "invalid maintenance status tail"},
      {"trailing text", Status() + "x", 0600, interval, fresh, "invalid maintenance status tail"},
      {"empty", "", 0600, interval, fresh, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root for each case keeps a status file from being seen by the next one.
    testing::TempRoot root;
    if (c.content) {
      ASSERT_TRUE(base::testing::WriteText(root / ".maintenance-status.json", *c.content, c.mode));
    }
    auto [status, err] = CheckMaintenance(root.path(), c.interval, c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(status.state, "checked");
      EXPECT_EQ(status.Files, 3);
      EXPECT_EQ(status.Active, 1);
      EXPECT_EQ(status.finished_at, kFinished);
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

TEST(CheckMaintenanceTest, MissingOrLinkedStatusFiles) {
  testing::TempRoot root;
  auto [missing, err] = CheckMaintenance(root.path(), seconds(30), kFinished);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  EXPECT_TRUE(missing.schema.empty());
  EXPECT_TRUE(missing.state.empty());

  // The target holds a well-formed record with an age of zero, so the refusal can't come from its
  // content.
  ASSERT_TRUE(base::testing::WriteText(root / "elsewhere.json", Status()));
  ASSERT_EQ(::symlink("elsewhere.json", (root / ".maintenance-status.json").c_str()), 0);
  auto [linked, link_err] = CheckMaintenance(root.path(), seconds(30), kFinished);
  EXPECT_EQ(link_err.text(), "unsafe maintenance status");
  EXPECT_TRUE(linked.state.empty());

  auto [none, root_err] = CheckMaintenance(root / "missing", seconds(30), kFinished);
  EXPECT_TRUE(root_err.is(base::ErrNotExist)) << root_err.text();
}

TEST(DecodeMaintenanceStatusTest, ReturnsWhatWasRead) {
  // The second value follows the record's newline and a space. Decoding fails on it, yet the state
  // read before it is still returned.
  auto [status, err] = DecodeMaintenanceStatus(Status("stopped") + " {}");
  EXPECT_EQ(err.text(), "invalid maintenance status tail");
  EXPECT_EQ(status.state, "stopped");
  // A JSON null decodes without error and leaves the record empty. CheckMaintenance would still
  // call such a file unhealthy, because its schema doesn't match.
  auto [null_status, null_err] = DecodeMaintenanceStatus("null");
  EXPECT_TRUE(null_err.ok());
  EXPECT_TRUE(null_status.state.empty());
}

// Totals of several sweeps, as a status gathers them.
TEST(SweepResultTest, AddSumsEachCounter) {
  // The four values differ, so a sum that went into the wrong counter would show.
  SweepResult total{1, 2, 3, 4};
  total.Add(SweepResult{10, 20, 30, 40});
  EXPECT_EQ(total.Entries, 11);
  EXPECT_EQ(total.Files, 22);
  EXPECT_EQ(total.Bytes, 33);
  EXPECT_EQ(total.Active, 44);

  MaintenanceStatus status;
  status.state = kStateRunning;
  status.Add(total);
  // Adding to a status changes its counters and leaves the state alone: Files goes from 22 to 23
  // and Active from 44 to 45.
  status.Add(SweepResult{0, 1, 0, 1});
  EXPECT_EQ(status.Entries, 11);
  EXPECT_EQ(status.Files, 23);
  EXPECT_EQ(status.Bytes, 33);
  EXPECT_EQ(status.Active, 45);
  EXPECT_EQ(status.state, kStateRunning);
}

}  // namespace
}  // namespace torvex::publicshares::storage
