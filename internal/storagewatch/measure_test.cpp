/*
 * Covers the way from paths to incidents: Prepare on a real temporary directory, Collect over a
 * fake reader, Policy::level on tables of samples, Apply on snapshots carried from one run to the
 * next, and Native on the running system. Most figures are based on a volume of 100 GiB, where one
 * GiB is one percent, so a test's numbers can be read as percentages. The expected texts are exact
 * where this program composes them and partial where the system's wording enters.
 */
#include "internal/storagewatch/measure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.hpp"
#include "internal/storagewatch/incidents.hpp"
#include "internal/storagewatch/policy.hpp"

namespace torvex::storagewatch {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Times are offsets in seconds from one fixed instant, so successive runs get rising times without
// reading a clock.
base::Time At(std::int64_t seconds) { return base::Time::FromUnix(1767225600 + seconds); }

// A Reader over fixed answers; it counts the samples it was asked for.
class FakeReader : public Reader {
 public:
  struct Answer {
    std::uint64_t device = 0;
    storagewatch::Sample sample;
    bool fail = false;
  };
  std::map<std::string, Answer> answers;
  // Mutable because Sample is const in the interface, yet the order of the calls has to be
  // recorded.
  mutable std::vector<std::string> sampled;

  base::Result<std::uint64_t> Device(const std::string& path) const override {
    // A path with no prepared answer makes at() throw, so an unplanned lookup fails the test.
    const Answer& a = answers.at(path);
    if (a.fail) return base::Fail(base::Error::New("no such device"));
    return a.device;
  }
  // The `fail` flag is not looked at here; a prepared failure shows up in the device lookup alone.
  base::Result<storagewatch::Sample> Sample(const std::string& path) const override {
    sampled.push_back(path);
    return answers.at(path).sample;
  }
};

// Leaving out the inode figures gives 0 of 0, the form of a file system that reports none.
Sample Free(std::uint64_t total, std::uint64_t available, std::uint64_t files = 0,
            std::uint64_t free_files = 0) {
  return {total, available, files, free_files};
}

TEST(Collect, OneVolumePerDeviceSampledThroughItsFirstPath) {
  FakeReader reader;
  reader.answers["/b"] = {9, Free(100, 50)};
  reader.answers["/a"] = {2049, Free(200, 20)};
  // Shares device 9 with "/b" but has other counters, so sampling it by mistake would show as 1 of
  // 1 in the result.
  reader.answers["/c"] = {9, Free(1, 1)};
  base::Result<std::vector<Volume>> v =
      Collect(base::Background(),
              {{"zeta", "/b"}, {"repos", "/a"}, {"alpha", "/c"}, {"zeta", "/c"}}, reader);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), 2u);
  // Device 9 carries the counters of "/b", its first path. "zeta" stands twice because both "/b"
  // and "/c" were given that label.
  EXPECT_EQ((*v)[0], (Volume{9, {"alpha", "zeta", "zeta"}, Free(100, 50)}));
  EXPECT_EQ((*v)[1], (Volume{2049, {"repos"}, Free(200, 20)}));
  // Samples are taken in the order of the paths, although the volumes come out in device order.
  EXPECT_EQ(reader.sampled, (std::vector<std::string>{"/b", "/a"}));

  base::Result<std::string> line = base::json::EncodeCompact(*v);
  ASSERT_TRUE(line);
  // Fixes the member names, their order and the compact form of the encoded volumes.
  EXPECT_EQ(*line,
            R"([{"Device":9,"Labels":["alpha","zeta","zeta"],"Sample":{"Total":100,"Available":50,)"
            R"("Files":0,"FreeFiles":0}},{"Device":2049,"Labels":["repos"],"Sample":{"Total":200,)"
            R"("Available":20,"Files":0,"FreeFiles":0}}])");
}

TEST(Collect, Refusals) {
  FakeReader reader;
  reader.answers["/ok"] = {1, Free(100, 50)};
  reader.answers["/gone"] = {0, {}, true};
  // These three each break one condition of Sample::sound: a total of 0, 11 bytes available out of
  // 10, and 6 free inodes out of 5.
  reader.answers["/zero"] = {2, Free(0, 0)};
  reader.answers["/over"] = {3, Free(10, 11)};
  reader.answers["/inodes"] = {4, Free(10, 1, 5, 6)};
  struct Case {
    std::vector<Path> paths;
    std::string error;
  } cases[] = {
      {{}, "no capacity paths"},
      {{{"ok", "/ok"}, {"gone", "/gone"}}, "capacity gone: no such device"},
      {{{"zero", "/zero"}}, "capacity zero: invalid filesystem counters"},
      {{{"over", "/over"}}, "capacity over: invalid filesystem counters"},
      {{{"inodes", "/inodes"}}, "capacity inodes: invalid filesystem counters"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Volume>> v = Collect(base::Background(), c.paths, reader);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.error);
  }
  // The path would measure without trouble, so the error can only come from the context, which
  // Collect checks before it asks the reader.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<std::vector<Volume>> v = Collect(ctx, {{"ok", "/ok"}}, reader);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(base::ErrCanceled));
}

TEST(Level, ThresholdsAndHysteresis) {
  const Policy p;
  const std::uint64_t big = 100 * kGiB;
  // An empty string stands for no level, both before and after. The previous level matters: 16 GiB
  // free stays a warning after a warning but raises nothing on its own.
  struct Case {
    const char* what;
    Sample sample;
    const char* previous;
    const char* want;
  } cases[] = {
      {"14.9 GiB of 100", Free(big, 149 * kGiB / 10), "", "warning"},
      {"exactly 15 %", Free(big, 15 * kGiB), "", ""},
      {"16 GiB after warning", Free(big, 16 * kGiB), "warning", "warning"},
      {"17 GiB after warning", Free(big, 17 * kGiB), "warning", ""},
      {"16 GiB after nothing", Free(big, 16 * kGiB), "", ""},
      {"4.9 GiB", Free(big, 49 * kGiB / 10), "", "error"},
      {"6 GiB after error", Free(big, 6 * kGiB), "error", "error"},
      {"7 GiB after error", Free(big, 7 * kGiB), "error", "warning"},
      {"6 GiB after warning", Free(big, 6 * kGiB), "warning", "warning"},
      {"inodes below critical", Free(big, 80 * kGiB, 1000, 40), "", "error"},
      {"inodes below warning", Free(big, 80 * kGiB, 1000, 140), "", "warning"},
      {"inodes inside hysteresis", Free(big, 80 * kGiB, 1000, 160), "warning", "warning"},
      {"no inode counts", Free(big, 80 * kGiB, 0, 0), "", ""},
      {"200 MiB with half free", Free(200 * kMiB, 100 * kMiB), "", "error"},
  };
  // In the last case half the volume is free, yet 100 MiB is so little that the byte threshold
  // alone makes it an error. With inodes counted, 40 free of 1000 is an error despite 80 GiB of
  // free space.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p.level(c.sample, c.previous), c.want);
  }
  // The byte thresholds alone, with percentages too small to matter.
  Policy bytes;
  // On 2000 GiB even the warning percentage comes to only about 4 MiB, far below the byte figures
  // tested next. Critical stays below warning.
  bytes.critical_percent = 0.0001;
  bytes.warning_percent = 0.0002;
  bytes.hysteresis_percent = 0.0001;
  // The margin on the byte thresholds is 128 MiB. After an error, 356 MiB is still short of 256 +
  // 128 = 384 and keeps the level; exactly 384 leaves it, but for a warning, being below 1 GiB.
  const Case byte_cases[] = {
      {"bytes: 1 GiB exactly", Free(2000 * kGiB, kGiB), "", ""},
      {"bytes: below 1 GiB + 128 MiB after warning", Free(2000 * kGiB, kGiB + 100 * kMiB),
       "warning", "warning"},
      {"bytes: 256 MiB + 100 MiB after error", Free(2000 * kGiB, 356 * kMiB), "error", "error"},
      {"bytes: 256 MiB + 128 MiB after error", Free(2000 * kGiB, 384 * kMiB), "error", "warning"},
  };
  for (const Case& c : byte_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bytes.level(c.sample, c.previous), c.want);
  }
}

TEST(Apply, LevelsBecomeIncidents) {
  const Policy p;
  const std::uint64_t big = 100 * kGiB;
  auto run = [&](const alertchannel::Snapshot& s, std::vector<Volume> volumes, std::int64_t at) {
    // The lambda returns a value, which rules out ASSERT_TRUE, so a failure is noted and an
    // unchanged default result handed back.
    base::Result<alertchannel::Snapshot::Changed> r = Apply(s, kRealm, volumes, p, At(at));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : alertchannel::Snapshot::Changed{};
  };
  auto r = run({},
               {{2049, {"operations", "repositories"}, Free(big, 10 * kGiB)},
                {7, {"temporary"}, Free(big, 50 * kGiB)}},
               0);
  EXPECT_TRUE(r.changed);
  // Only device 2049, with 10 % free, gets an incident; device 7 is half empty and leaves no
  // trace.
  ASSERT_EQ(r.snapshot.incidents.size(), 1u);
  const alertchannel::Incident first = r.snapshot.incidents[0];
  // 2049 is 8 * 256 + 1, hence 801 in hexadecimal.
  EXPECT_EQ(first.key, "capacity.fs.801");
  EXPECT_EQ(first.severity, "warning");
  EXPECT_EQ(first.text, "Server storage (operations, repositories): low capacity.");

  // Labels in the text are those of the volume when its level last moved.
  auto same =
      run(r.snapshot,
          {{2049, {"repositories"}, Free(big, 10 * kGiB)}, {7, {}, Free(big, 50 * kGiB)}}, 1);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.snapshot, r.snapshot);

  auto worse = run(r.snapshot, {{2049, {"repositories"}, Free(big, 4 * kGiB)}}, 2);
  ASSERT_EQ(worse.snapshot.incidents.size(), 1u);
  // The same id shows that the warning was raised to an error in place, not closed and replaced.
  EXPECT_EQ(worse.snapshot.incidents[0].id, first.id);
  EXPECT_EQ(worse.snapshot.incidents[0].severity, "error");
  EXPECT_EQ(worse.snapshot.incidents[0].text,
            "Server storage (repositories): critically low capacity; writes may fail.");

  auto recovered = run(worse.snapshot, {{2049, {"repositories"}, Free(big, 60 * kGiB)}}, 3);
  EXPECT_EQ(recovered.snapshot.incidents[0].status, "resolved");
  // A recovered volume has no level, so the resolved incident keeps the last one it had.
  EXPECT_EQ(recovered.snapshot.incidents[0].severity, "error");
  EXPECT_EQ(recovered.snapshot.incidents[0].text,
            "Server storage (repositories): capacity recovered.");
  EXPECT_EQ(recovered.snapshot.generation, worse.snapshot.generation + 1);
}

TEST(Apply, DevicesNoLongerMeasuredAreResolved) {
  const Policy p;
  const std::uint64_t big = 100 * kGiB;
  // Opens three incidents: device 1 as an error with 1 % free, devices 2 and 3 as warnings with 10
  // %.
  base::Result<alertchannel::Snapshot::Changed> r = Apply({}, kRealm,
                                                          {{1, {"a"}, Free(big, kGiB)},
                                                           {2, {"b"}, Free(big, 10 * kGiB)},
                                                           {3, {"c"}, Free(big, 10 * kGiB)}},
                                                          p, At(0));
  ASSERT_TRUE(r);
  // Device 3 recovers by measurement, while 1 and 2 are missing from the round and are resolved as
  // out of scope.
  r = Apply(r->snapshot, kRealm, {{3, {"c"}, Free(big, 90 * kGiB)}}, p, At(1));
  ASSERT_TRUE(r);
  // Device 4 has plenty of space and adds no incident, so the count stays at three. Device 3 is
  // now missing, but it is no longer active and the second pass skips it.
  r = Apply(r->snapshot, kRealm, {{1, {"a"}, Free(big, kGiB)}, {4, {"d"}, Free(big, 90 * kGiB)}}, p,
            At(2));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->snapshot.incidents.size(), 3u);
  // Device 1 came back as error: a new incident in the old place.
  EXPECT_EQ(r->snapshot.incidents[0].status, "active");
  EXPECT_EQ(r->snapshot.incidents[0].version, 1);
  EXPECT_EQ(r->snapshot.incidents[1].status, "resolved");
  EXPECT_EQ(r->snapshot.incidents[1].text,
            "Server storage: monitoring scope changed; this filesystem is no longer observed.");
  EXPECT_EQ(r->snapshot.incidents[1].severity, "warning");
  // Device 3 was resolved by its own recovery and is left alone.
  EXPECT_EQ(r->snapshot.incidents[2].text, "Server storage (c): capacity recovered.");

  EXPECT_EQ(Apply({}, kRealm, {}, p, At(0)).error().text(), "empty capacity observation");
  // The volume itself is fine here, so the refusal comes from the policy check that opens Apply.
  Policy bad;
  bad.critical_bytes = 0;
  EXPECT_EQ(Apply({}, kRealm, {{1, {"a"}, Free(big, kGiB)}}, bad, At(0)).error().text(),
            "invalid capacity thresholds");
}

TEST(CapacityKey, HexadecimalDevice) {
  EXPECT_EQ(CapacityIncidentKey(2049), "capacity.fs.801");
  // The number is not padded: zero gives one digit, and the largest device in the next check gives
  // sixteen with nothing cut off.
  EXPECT_EQ(CapacityIncidentKey(0), "capacity.fs.0");
  EXPECT_EQ(CapacityIncidentKey(0xffffffffffffffffull), "capacity.fs.ffffffffffffffff");
}

TEST(Prepare, MissingPathsAreMeasuredThroughTheirAncestor) {
  base::Result<std::string> dir = base::MakeTempDir("capacity-prepare-");
  ASSERT_TRUE(dir);
  const std::string real = *dir + "/real";
  fs::create_directories(real);
  ASSERT_EQ(::symlink(real.c_str(), (*dir + "/link").c_str()), 0);
  // The temporary directory may itself lie behind a link, so the expected paths start from its
  // resolved form.
  const std::string resolved_dir = fs::canonical(*dir).string();
  // "link/not/yet" is shortened twice until "link" exists, which then resolves to "real". The
  // second path needs only cleaning, and "/" stays as it is.
  base::Result<std::vector<Path>> out =
      Prepare({{"deep", *dir + "/link/not/yet"}, {"plain", *dir + "//real/./"}, {"root", "/"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (std::vector<Path>{{"deep", resolved_dir + "/real"},
                                     {"plain", resolved_dir + "/real"},
                                     {"root", "/"}}));
  // An empty label, an empty path and a relative path all end in the same message.
  for (const std::vector<Path>& bad :
       std::vector<std::vector<Path>>{{{"", "/tmp"}}, {{"x", ""}}, {{"x", "relative"}}}) {
    EXPECT_EQ(Prepare(bad).error().text(), "capacity paths must be labelled and absolute");
  }
  // A path below a file cannot be measured.
  std::ofstream(*dir + "/file") << "x";
  // stat reports that a component is not a directory, which differs from a missing entry, so
  // Prepare gives up instead of climbing to the file.
  base::Result<std::vector<Path>> below = Prepare({{"odd", *dir + "/file/x"}});
  ASSERT_FALSE(below);
  // Only the beginning is compared, because the rest is the system's own wording.
  EXPECT_EQ(below.error().text().rfind("capacity odd: stat ", 0), 0u) << below.error().text();
  fs::remove_all(*dir);
}

TEST(Native, SamplesTheRunningSystem) {
  Native native;
  base::Result<std::uint64_t> device = native.Device("/");
  ASSERT_TRUE(device);
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  EXPECT_EQ(*device, static_cast<std::uint64_t>(st.st_dev));
  base::Result<Sample> sample = native.Sample("/");
  ASSERT_TRUE(sample) << sample.error().text();
  // The real counters differ between machines, so only their relations are checked.
  EXPECT_TRUE(sample->sound());
  // Native does not climb to an existing ancestor; a missing path is an error unless Prepare has
  // replaced it first.
  EXPECT_FALSE(native.Device("/nonexistent/path"));
  EXPECT_FALSE(native.Sample("/nonexistent/path"));
}

}  // namespace
}  // namespace torvex::storagewatch
