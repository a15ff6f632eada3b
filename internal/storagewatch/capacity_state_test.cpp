/*
 * Exercises the capacity state through its JSON file and through Observe and Project: what Load
 * refuses, when a device's write hold starts and ends, when a mail is queued or withdrawn, and
 * what Save leaves on disk. The fixture gives a test its own directory and one state path; Reload
 * reads that path with the realm and recipient Fresh uses, so states can be compared whole. Times
 * are offsets from one fixed instant and volumes are given as a share of 100 GiB, so a test reads
 * as percentages over seconds. An error value is true when set, hence the ASSERT_FALSE around
 * calls that must succeed.
 */
#include "internal/storagewatch/capacity_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"

namespace torvex::storagewatch {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRecipient = "ops@example.org";

// The base is 2026-01-01T00:00:00Z, so At(5) equals the text 2026-01-01T00:00:05Z used in the JSON
// inputs.
base::Time At(std::int64_t seconds) { return base::Time::FromUnix(1767225600 + seconds); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary: it is flushed and closed at the end of the statement, before a caller
// loads the file.
void WriteRaw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Free space on a 100 GiB file system: 50 none, 10 warning, 4 error.
Volume Vol(std::uint64_t device, std::uint64_t free_gib) {
  // With a total of 100 GiB the second argument is also the free percentage: Vol(1, 6) has 6 %
  // free.
  return {device, {"label"}, {100 * kGiB, free_gib * kGiB, 0, 0}};
}

// Must stay equal to what Load returns for a missing file; its encoding is also the base text from
// which the refusal cases are built.
State Fresh() {
  State s;
  s.schema = kStateSchema;
  s.realm = kRealm;
  s.recipient = kRecipient;
  return s;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("capacity-state-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = dir_ + "/capacity.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  State Reload() {
    base::Result<State> s = Load(path_, kRealm, kRecipient);
    // Not an ASSERT, which cannot be used in a function that returns a value. After a failed load
    // the caller gets a default State, which lacks Fresh's schema, realm and recipient.
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : State{};
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StateTest, MissingFileLoadsFreshAndSavesEmptyMembers) {
  State s = Reload();
  EXPECT_EQ(s, Fresh());
  EXPECT_FALSE(s.WritesHeld());
  ASSERT_FALSE(s.Save(path_));
  // The exact bytes fix the member order and what is left out: observation, write_holds and
  // pending are absent while unset or empty, but the snapshot is written even with zero values and
  // null incidents.
  EXPECT_EQ(
      ReadText(path_),
      R"({"schema":"torvex.capacity-state/v1","realm":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("recipient":"ops@example.org","snapshot":{"schema":"","realm_id":"","epoch":"",)"
      R"("generation":0,"incidents":null}})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Reload(), s);
}

TEST_F(StateTest, LoadRefusals) {
  const std::string good = base::json::EncodeCompact(Fresh()).value();
  // Changes the first occurrence only, and `from` must occur in the text, since replace throws
  // when find returns npos. The quotes matter: "realm" in quotes misses the snapshot's realm_id,
  // and an empty schema matches the snapshot because the outer schema is not empty.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The two closing braces end the snapshot and the whole object. Putting back just the first
  // leaves the object open for a pending list of 129 entries, which is closed after the loop.
  std::string many_mails = replaced("}}", "},\"pending\":[");
  for (int i = 0; i < 129; ++i) {
    many_mails += std::string(i ? "," : "") +
                  R"({"id":"x","incident_id":"x","text":"t","severity":"warning"})";
  }
  many_mails += "]}";
  // Stops right before the device array. A case adds the array, closes the observation and appends
  // good.substr(1), which is the fresh state without its opening brace, so both parts form one
  // object.
  const std::string observation =
      R"({"observation":{"measured_at":"2026-01-01T00:00:00Z","devices":)";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // prefix
  } cases[] = {
      {"not JSON", "{", "unexpected end of JSON input"},
      {"unknown member", replaced("\"realm\"", "\"x\":1,\"realm\""), "json: unknown field \"x\""},
      {"trailing", good + "[]", "trailing capacity state"},
      {"other realm", replaced(kRealm, "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff"),
       "capacity state identity differs from configuration"},
      {"realm in another case", replaced(kRealm, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"),
       "capacity state identity differs from configuration"},
      {"other recipient", replaced(kRecipient, "root@example.org"),
       "capacity state identity differs from configuration"},
      {"schema", replaced("capacity-state/v1", "capacity-state/v2"),
       "capacity state identity differs from configuration"},
      {"bad snapshot", replaced("\"schema\":\"\"", "\"schema\":\"torvex.alert-channel/v1\""),
       "invalid alert snapshot"},
      {"129 mails", many_mails, "too many pending capacity emails"},
      {"no devices", observation + "[]}," + good.substr(1), "invalid capacity observation"},
      {"zero time",
       R"({"observation":{"measured_at":"0001-01-01T00:00:00Z","devices":[{"device":1,"state":"available"}]},)" +
           good.substr(1),
       "invalid capacity observation"},
      {"repeated device",
       observation + R"([{"device":1,"state":"available"},{"device":1,"state":"blocked"}]},)" +
           good.substr(1),
       "invalid capacity observation device"},
      {"unknown device state", observation + R"([{"device":1,"state":"full"}]},)" + good.substr(1),
       "invalid capacity observation device"},
      {"hold twice",
       R"({"write_holds":[{"device":1,"since":"2026-01-01T00:00:00Z"},{"device":1,"since":"2026-01-01T00:00:01Z"}],)" +
           good.substr(1),
       "invalid capacity write hold"},
      {"hold without time",
       R"({"write_holds":[{"device":1,"since":"0001-01-01T00:00:00Z"}],)" + good.substr(1),
       "invalid capacity write hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRaw(path_, c.text);
    base::Result<State> s = Load(path_, kRealm, kRecipient);
    ASSERT_FALSE(s);
    // rfind with position 0 can match at the start only, so this tests for a prefix and allows
    // detail after it.
    EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << s.error().text();
  }
}

TEST_F(StateTest, OnlyARegularFileIsRead) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // A FIFO must not hang the reader.
  base::Result<State> fifo = Load(path_, kRealm, kRecipient);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "capacity state is not a regular file");
  fs::remove(path_);
  const std::string real = dir_ + "/elsewhere.json";
  ASSERT_FALSE(Fresh().Save(real));
  // The target is a valid saved state, so the refusal can only come from the link itself.
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  base::Result<State> link = Load(path_, kRealm, kRecipient);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "capacity state is not a regular file");
  fs::remove(path_);
  fs::create_directory(path_);
  // For a directory the failure alone is required, not a particular text.
  EXPECT_FALSE(Load(path_, kRealm, kRecipient));
}

// Load repairs a state whose observation calls a device blocked without a matching hold. Device 7
// gets one dated with measured_at, which is At(5); device 3 is available and gets none; device 9
// keeps its older hold though the observation does not list it. The new hold comes after the
// stored one, so the list is not in device order.
TEST_F(StateTest, BlockedDeviceWithoutHoldGetsOneOnLoad) {
  WriteRaw(
      path_,
      R"({"observation":{"measured_at":"2026-01-01T00:00:05Z","devices":[{"device":3,"state":"available"},{"device":7,"state":"blocked"}]},)"
      R"("write_holds":[{"device":9,"since":"2025-12-31T00:00:00Z"}],)" +
          base::json::EncodeCompact(Fresh()).value().substr(1));
  State s = Reload();
  EXPECT_EQ(s.write_holds,
            (std::vector<WriteHold>{{9, base::ParseRFC3339("2025-12-31T00:00:00Z").value()},
                                    {7, At(5)}}));
  EXPECT_TRUE(s.WritesHeld());
}

TEST_F(StateTest, HoldsStartAndReleaseWithHysteresis) {
  const Policy p;
  State s = Fresh();
  ASSERT_FALSE(s.Observe({Vol(1, 4), Vol(2, 50)}, p, At(0)));
  // The hold is dated with the observation that started it; later observations that stay blocked
  // do not add a second one.
  EXPECT_EQ(s.write_holds, (std::vector<WriteHold>{{1, At(0)}}));
  EXPECT_EQ(s.observation->devices,
            (std::vector<DeviceWriteState>{{1, "blocked"}, {2, "available"}}));
  EXPECT_TRUE(s.WritesHeld());

  // Inside the hysteresis (6 % < 7 %): still held and blocked.
  ASSERT_FALSE(s.Observe({Vol(1, 6), Vol(2, 50)}, p, At(10)));
  EXPECT_EQ(s.write_holds.size(), 1u);
  EXPECT_EQ(s.observation->devices[0].state, "blocked");

  // A run at the same time as the previous observation proves no recovery.
  ASSERT_FALSE(s.Observe({Vol(1, 50), Vol(2, 50)}, p, At(10)));
  EXPECT_EQ(s.write_holds.size(), 1u);
  EXPECT_EQ(s.observation->devices[0].state, "blocked");

  // The first later observation with enough free space: 50 % at 20 s, after 6 % was seen at 10 s,
  // ends the hold.
  ASSERT_FALSE(s.Observe({Vol(1, 50), Vol(2, 50)}, p, At(20)));
  EXPECT_TRUE(s.write_holds.empty());
  EXPECT_FALSE(s.WritesHeld());

  // A held device that is no longer measured keeps its hold.
  ASSERT_FALSE(s.Observe({Vol(1, 4)}, p, At(30)));
  ASSERT_FALSE(s.Observe({Vol(2, 50)}, p, At(40)));
  // The date is still At(30), when the hold began, and not At(40), when the device was missing.
  EXPECT_EQ(s.write_holds, (std::vector<WriteHold>{{1, At(30)}}));
}

TEST_F(StateTest, ClockBackwardsChangesNothing) {
  const Policy p;
  State s = Fresh();
  ASSERT_FALSE(s.Observe({Vol(1, 10)}, p, At(100)));
  // A full copy, so that the comparisons below catch a change in holds, mails or snapshot and not
  // just in the observation.
  const State before = s;
  EXPECT_EQ(s.Observe({Vol(1, 4)}, p, At(99)).text(), "capacity observation clock moved backwards");
  EXPECT_EQ(s, before);
  // An equal time is accepted; one second earlier was refused.
  EXPECT_FALSE(s.Observe({Vol(1, 10)}, p, At(100)));
  // A refused measurement leaves the state too.
  Volume broken = Vol(1, 4);
  // One byte more available than the total is impossible. The time used, At(200), is later than
  // the last observation, so the clock cannot be what refuses it.
  broken.Sample.Available = broken.Sample.Total + 1;
  EXPECT_EQ(s.Observe({broken}, p, At(200)).text(), "invalid capacity observation counters");
  EXPECT_EQ(s, before);
}

TEST_F(StateTest, MailIsQueuedWhenAnIncidentBeginsOrGrows) {
  const Policy p;
  State s = Fresh();
  ASSERT_FALSE(s.Observe({Vol(1, 10)}, p, At(0)));
  ASSERT_EQ(s.pending.size(), 1u);
  const std::string id = s.snapshot.incidents[0].id;
  // The mail id joins the incident id and the severity, so one incident can give a warning mail
  // and an error mail with different ids.
  EXPECT_EQ(s.pending[0], (Mail{id + "-warning", id, s.snapshot.incidents[0].text, "warning"}));

  ASSERT_FALSE(s.Observe({Vol(1, 4)}, p, At(1)));
  // Still one mail: the error mail has taken the place of the unsent warning for the same
  // incident.
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].id, id + "-error");
  EXPECT_EQ(s.pending[0].text, s.snapshot.incidents[0].text);

  // Easing to warning: no new mail and the error mail is withdrawn.
  ASSERT_FALSE(s.Observe({Vol(1, 10)}, p, At(2)));
  EXPECT_TRUE(s.pending.empty());
  // Back to error: one more.
  ASSERT_FALSE(s.Observe({Vol(1, 4)}, p, At(3)));
  ASSERT_EQ(s.pending.size(), 1u);
  s.pending.clear();  // as after a sent mail
  // Resolved and then active again: a new incident, a new mail.
  ASSERT_FALSE(s.Observe({Vol(1, 50)}, p, At(4)));
  // The queue was emptied by hand above, so finding it empty here shows that resolving an incident
  // queues nothing.
  EXPECT_TRUE(s.pending.empty());
  ASSERT_FALSE(s.Observe({Vol(1, 10)}, p, At(5)));
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_NE(s.pending[0].incident_id, id);
}

TEST_F(StateTest, SaveWritesOnlyWhatChanged) {
  const Policy p;
  State s = Fresh();
  ASSERT_FALSE(s.Observe({Vol(1, 10)}, p, At(0)));
  ASSERT_FALSE(s.Save(path_));
  struct stat first {};
  ASSERT_EQ(::stat(path_.c_str(), &first), 0);
  ASSERT_FALSE(s.Save(path_));
  struct stat second {};
  ASSERT_EQ(::stat(path_.c_str(), &second), 0);
  // A file replaced by rename would normally have another inode, and one rewritten in place
  // another modification time. Both are unchanged, so the second Save left the file alone.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  EXPECT_EQ(Reload(), s);

  State bad = s;
  bad.write_holds = {{1, At(0)}, {1, At(1)}};
  EXPECT_EQ(bad.Save(path_).text(), "invalid capacity write hold");
  // 129 copies of one hold break the limit and the rule against repeated devices; the error names
  // the limit, so the count is judged first.
  bad.write_holds.assign(129, WriteHold{1, At(0)});
  EXPECT_EQ(bad.Save(path_).text(), "too many capacity write holds");
  // Starts again from the good state, so the holds changed above cannot cause the next refusal.
  bad = s;
  bad.observation->devices.clear();
  EXPECT_EQ(bad.Save(path_).text(), "invalid capacity observation");
  // The refused saves must leave the last good file readable, and the loop below checks that they
  // leave no temporary file beside it.
  EXPECT_EQ(Reload(), s);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "capacity.json");
  }
}

TEST_F(StateTest, ProjectMirrorsIncidentsIntoThePublishedSnapshot) {
  const Policy p;
  State s = Fresh();
  // Neither side has an incident, so nothing changes and the projected snapshot stays empty.
  base::Result<alertchannel::Snapshot::Changed> none = s.Project({}, At(0));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
  EXPECT_TRUE(none->snapshot.empty());

  // Device 1 begins as a warning and device 2 as an error; one second later device 1 has
  // recovered. The state then holds both incidents, with device 2's at index 1.
  ASSERT_FALSE(s.Observe({Vol(1, 10), Vol(2, 4)}, p, At(0)));
  ASSERT_FALSE(s.Observe({Vol(1, 50), Vol(2, 4)}, p, At(1)));
  // The published snapshot never saw device 1: its resolved incident is
  // skipped.
  base::Result<alertchannel::Snapshot::Changed> first = s.Project({}, At(2));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->changed);
  ASSERT_EQ(first->snapshot.incidents.size(), 1u);
  EXPECT_EQ(first->snapshot.incidents[0].key, "capacity.fs.2");
  // The published incident has an id of its own and shares just the text with the state's
  // incident, so the two must be matched by something other than id.
  EXPECT_NE(first->snapshot.incidents[0].id, s.snapshot.incidents[1].id);
  EXPECT_EQ(first->snapshot.incidents[0].text, s.snapshot.incidents[1].text);
  EXPECT_EQ(first->snapshot.generation, 2);

  // Projecting onto its own result reports no change although the time is later, so a repeated run
  // need not publish again.
  base::Result<alertchannel::Snapshot::Changed> again = s.Project(first->snapshot, At(3));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);

  ASSERT_FALSE(s.Observe({Vol(2, 50)}, p, At(4)));
  base::Result<alertchannel::Snapshot::Changed> resolved = s.Project(first->snapshot, At(5));
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->changed);
  // A resolved incident stays in the published snapshot with a new status and a raised version; it
  // is not removed.
  EXPECT_EQ(resolved->snapshot.incidents[0].status, "resolved");
  EXPECT_EQ(resolved->snapshot.incidents[0].version, 2);
}

// The window includes the moment of measurement and ends before 180 seconds: 279 - 100 = 179 is
// fresh, 280 - 100 = 180 is not. A time before the measurement is not fresh either.
TEST(Observation, Freshness) {
  Observation o{At(100), {{1, "available"}}};
  EXPECT_FALSE(o.fresh(At(99)));
  EXPECT_TRUE(o.fresh(At(100)));
  EXPECT_TRUE(o.fresh(At(279)));
  EXPECT_FALSE(o.fresh(At(280)));
}

}  // namespace
}  // namespace torvex::storagewatch
