// The capacity watch against real file systems and real writers: small
// tmpfs mounts measured through the native reader and carried through the
// state file run after run, and the write gate's controller side against
// the built torvex-worker entering the gate as the client session entry
// starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/users.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/incidents.hpp"
#include "internal/storagewatch/measure.hpp"
#include "internal/storagewatch/monitor_lock.hpp"
#include "internal/storagewatch/writer_marker.hpp"
#include "pkg/repoworker/lock_testing.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using repoworker::testing::LockHolder;
using storagewatch::Gate;

// The path of the built worker is compiled in by the build.
constexpr const char* kWorker = TORVEX_WORKER_PATH;
constexpr const char* kRecipient = "ops@example.org";
constexpr std::uint64_t kMiB = 1 << 20;

// Times are offsets from one fixed start, so holds can be compared exactly, as with At(60).
base::Time At(std::int64_t seconds) { return base::Time::FromUnix(1767225600 + seconds); }

// Fills or frees `mount` (a tmpfs of `total` bytes) so that `free_bytes`
// stay available, through one ballast file.
void LeaveFree(const std::string& mount, std::uint64_t total, std::uint64_t free_bytes) {
  const std::string ballast = mount + "/ballast";
  // The old ballast goes first, so the sample below shows what is available without it. Removing a
  // file that does not exist is no error.
  fs::remove(ballast);
  storagewatch::Native native;
  base::Result<storagewatch::Sample> now = native.Sample(mount);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->Total, total);
  // Guards the unsigned subtraction below, which would wrap round if less were available than
  // asked for.
  ASSERT_GE(now->Available, free_bytes);
  // With all 8 MiB available and 3 MiB wanted, this writes 5 MiB. The temporary stream closes at
  // the end of the statement, so the second sample sees the whole file.
  std::ofstream(ballast, std::ios::binary) << std::string(now->Available - free_bytes, 'x');
  base::Result<storagewatch::Sample> after = native.Sample(mount);
  ASSERT_TRUE(after);
  // Tmpfs hands out whole pages, so free_bytes has to be a multiple of the page size for this to
  // hold exactly.
  ASSERT_EQ(after->Available, free_bytes);
}

// The controller's side of the gate runs in the test process and the writers are real worker
// processes. They meet only through files below dir_, mainly the act directory, so a Gate can be
// built anew for each call.
class CapacityE2E : public WorkerE2E {
 protected:
  Gate gate() const { return Gate{dir_ + "/act"}; }
  std::string markers() const { return dir_ + "/act/capacity-active-writers"; }
  // Counts every entry, finished or not, and a missing directory as 0. AwaitMarkers is stricter
  // and counts complete markers only.
  std::size_t MarkerCount() const {
    if (!fs::exists(markers())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(markers()), fs::directory_iterator()));
  }

  // A worker serving one GET_GUI_BLOB in the background, its result going
  // to <dir>/<name>.out.
  base::Process StartWorker(const std::string& name) {
    const std::string in = dir_ + "/" + name + ".in";
    WriteText(in, Ticket("GET_GUI_BLOB", "{}"), 0600);
    base::Result<base::Fd> input = base::OpenFile(in, O_RDONLY);
    base::Result<base::Fd> output =
        base::OpenFile(dir_ + "/" + name + ".out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
    EXPECT_TRUE(input && output);
    base::Command cmd = NamespaceCommand({kWorker, "repository-control", kClient});
    // The command only borrows the descriptors; input and output own them and must live until
    // start has returned.
    cmd.stdin_from = base::Input::FromFd(input->get());
    cmd.stdout_to = base::Output::ToFd(output->get());
    cmd.own_process_group = true;
    base::Result<base::Process> process = cmd.start(base::Background());
    EXPECT_TRUE(process) << process.error().text();
    return std::move(*process);
  }

  // Waits until `n` writers are inside the gate with their markers written
  // out; past the bound the test fails.
  void AwaitMarkers(std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + base::testing::kChildBound;
    for (;;) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "fewer than " << n << " writer markers in " << markers() << " after "
                      << base::FormatDuration(base::testing::kChildBound);
        return;
      }
      std::size_t written = 0;
      if (fs::exists(markers())) {
        for (const auto& e : fs::directory_iterator(markers())) {
          std::error_code ec;
          // A marker file can be seen before its contents are complete, so the size decides. If
          // the file vanishes between listing and measuring, the error code keeps this from
          // throwing and the entry is not counted.
          if (fs::file_size(e.path(), ec) == storagewatch::kWriterMarkerSize) ++written;
        }
      }
      if (written >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // On an error the test is marked failed and an empty stamp is returned.
  std::string Stamp() const {
    base::Result<std::string> stamp = gate().ObservationStamp();
    EXPECT_TRUE(stamp) << stamp.error().text();
    return stamp ? *stamp : "";
  }
};

// One measurement run as the capacity run makes it: prepare, collect, load
// the state anew, observe and save.
struct MeasuringRun {
  // The paths and policy may be changed between runs; what one run knows of the last comes from
  // the file at state_path alone.
  std::vector<storagewatch::Path> paths;
  storagewatch::Policy policy;
  std::string state_path;

  // Loading the state anew each time proves that incidents, holds and pending mail survive the
  // trip through the file. After a failed load or collection an empty state is returned and
  // nothing is saved.
  storagewatch::State operator()(base::Time now) const {
    base::Result<std::vector<storagewatch::Path>> prepared = storagewatch::Prepare(paths);
    EXPECT_TRUE(prepared) << prepared.error().text();
    base::Result<std::vector<storagewatch::Volume>> volumes =
        storagewatch::Collect(base::Background(), *prepared, storagewatch::Native{});
    EXPECT_TRUE(volumes) << volumes.error().text();
    base::Result<storagewatch::State> state = storagewatch::Load(state_path, kRealm, kRecipient);
    EXPECT_TRUE(state) << state.error().text();
    if (!state || !volumes) return {};
    base::Error err = state->Observe(*volumes, policy, now);
    EXPECT_FALSE(err) << err.text();
    err = state->Save(state_path);
    EXPECT_FALSE(err) << err.text();
    return *state;
  }
};

// The result points into s, so it is stale once s is assigned again; the tests look the incident
// up anew after each run. Null means the device has no incident.
const alertchannel::Incident* IncidentOf(const storagewatch::State& s, std::uint64_t device) {
  for (const auto& i : s.snapshot.incidents) {
    if (i.key == storagewatch::CapacityIncidentKey(device)) return &i;
  }
  return nullptr;
}

TEST_F(CapacityE2E, FillingAndFreeingTmpfsMountsWalksTheIncidents) {
  // Must match the size=8m of the data mount, since LeaveFree checks it. The data mount is filled
  // by bytes, the meta mount by its 64 inodes.
  const std::uint64_t total = 8 * kMiB;
  const std::string data = MountTmpfs("data", "size=8m,nr_inodes=1000");
  const std::string meta = MountTmpfs("meta", "size=8m,nr_inodes=64");
  fs::create_directories(data + "/repos");
  fs::create_directories(data + "/results");
  // Kept outside both mounts, so that saving the state does not change what is measured.
  const std::string state_dir = dir_ + "/capacity";
  fs::create_directories(state_dir);

  // Scaled to 8 MiB: warning below 50 %, error below 25 %, 10 points of
  // hysteresis; the byte thresholds stay out of the way.
  MeasuringRun run;
  run.policy.warning_percent = 50;
  run.policy.critical_percent = 25;
  run.policy.hysteresis_percent = 10;
  run.policy.warning_bytes = 2;
  run.policy.critical_bytes = 1;
  run.policy.hysteresis_bytes = 1;
  run.state_path = state_dir + "/capacity.json";
  // Two paths lie on the data mount and must count as one device. "not-yet" does not exist and
  // still has to be measured on the file system that would hold it.
  run.paths = {{"repositories", data + "/repos"},
               {"operations", data + "/results/not-yet"},
               {"metadata", meta}};
  struct stat data_st {};
  struct stat meta_st {};
  ASSERT_EQ(::stat(data.c_str(), &data_st), 0);
  ASSERT_EQ(::stat(meta.c_str(), &meta_st), 0);
  // Incident keys are built from device numbers, so the test takes them from stat.
  const auto data_dev = static_cast<std::uint64_t>(data_st.st_dev);
  const auto meta_dev = static_cast<std::uint64_t>(meta_st.st_dev);

  // Warning: one mail queued.
  LeaveFree(data, total, 3 * kMiB);
  // 3 of 8 MiB is 37.5 %, below the warning level of 50 and above the error level of 25.
  storagewatch::State s = run(At(0));
  // Three paths, but two devices.
  ASSERT_EQ(s.observation->devices.size(), 2u);
  const alertchannel::Incident* i = IncidentOf(s, data_dev);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->severity, "warning");
  EXPECT_EQ(i->text, "Server storage (operations, repositories): low capacity.");
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].id, i->id + "-warning");
  EXPECT_FALSE(s.WritesHeld());
  // Copied, because i does not outlive the next assignment to s. The id must stay the same when
  // the severity rises.
  const std::string incident_id = i->id;

  // Error: the hold begins and the warning mail gives way to the error mail.
  LeaveFree(data, total, kMiB);
  // 1 of 8 MiB is 12.5 %, below the error level of 25.
  s = run(At(60));
  i = IncidentOf(s, data_dev);
  EXPECT_EQ(i->severity, "error");
  EXPECT_EQ(i->id, incident_id);
  EXPECT_EQ(s.write_holds, (std::vector<storagewatch::WriteHold>{{data_dev, At(60)}}));
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].id, incident_id + "-error");
  EXPECT_TRUE(s.WritesHeld());

  // 30 % free is above the critical level but inside the hysteresis.
  LeaveFree(data, total, 615 * 4096);
  // 615 pages of 4096 bytes are 2519040 of 8388608 bytes, about 30 %. Leaving the error level
  // takes 25 plus 10 points, so 35 %, and the hold stays.
  s = run(At(120));
  EXPECT_EQ(IncidentOf(s, data_dev)->severity, "error");
  EXPECT_EQ(s.write_holds.size(), 1u);
  EXPECT_TRUE(s.WritesHeld());

  // Quiet: the same levels at the same time leave the file alone.
  struct stat before {};
  ASSERT_EQ(::stat(run.state_path.c_str(), &before), 0);
  s = run(At(120));
  struct stat after {};
  ASSERT_EQ(::stat(run.state_path.c_str(), &after), 0);
  // The same inode shows that the file was not replaced, and the same modification time that it
  // was not rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Full recovery: released, resolved, no mail.
  LeaveFree(data, total, 7 * kMiB);
  // 7 of 8 MiB is 87.5 %, above the 60 % (50 plus 10) needed to leave the warning level too.
  s = run(At(180));
  i = IncidentOf(s, data_dev);
  EXPECT_EQ(i->status, "resolved");
  EXPECT_EQ(i->text, "Server storage (operations, repositories): capacity recovered.");
  EXPECT_TRUE(s.write_holds.empty());
  // The error mail that was still waiting is dropped with the recovery.
  EXPECT_TRUE(s.pending.empty());
  EXPECT_FALSE(s.WritesHeld());

  // Empty files use up the inodes of the other mount.
  for (int n = 0; n < 56; ++n) std::ofstream(meta + "/f" + std::to_string(n));
  // The 56 files leave at most 8 of 64 inodes, 12.5 %, so the inode share alone raises an error
  // while the bytes are hardly used.
  s = run(At(240));
  i = IncidentOf(s, meta_dev);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->severity, "error");
  EXPECT_EQ(i->text, "Server storage (metadata): critically low capacity; writes may fail.");

  // Left out of the next run, its incident ends with the scope text.
  run.paths.pop_back();
  s = run(At(300));
  i = IncidentOf(s, meta_dev);
  EXPECT_EQ(i->status, "resolved");
  EXPECT_EQ(i->text,
            "Server storage: monitoring scope changed; this filesystem is no longer observed.");
  // Its hold stays: nothing measured it free again.
  EXPECT_EQ(s.write_holds, (std::vector<storagewatch::WriteHold>{{meta_dev, At(240)}}));
}

TEST_F(CapacityE2E, ExclusiveWaitsForARequestInsideTheGate) {
  // The stamp reads "legacy" until a first writer has gone through the gate.
  EXPECT_EQ(Stamp(), "legacy");
  // A request enters the gate before it takes this lock, so holding the lock parks the worker
  // inside with its marker written.
  base::Result<LockHolder> worker_lock = LockHolder::Start(dir_ + "/results/.worker.lock");
  ASSERT_TRUE(worker_lock) << worker_lock.error().text();
  base::Process worker = StartWorker("held");
  AwaitMarkers(1);
  const std::string inside = Stamp();
  EXPECT_NE(inside, "legacy");

  bool ran = false;
  // The writer cannot finish while the lock is held, so this wait has to run into its deadline;
  // 300 ms keeps the test short.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  base::Error err = gate().WithExclusive(ctx, [&] {
    ran = true;
    return base::Error();
  });
  cancel();
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_FALSE(ran);
  // A controller that gave up waiting leaves no trace in the stamp.
  EXPECT_EQ(Stamp(), inside);

  // Now the parked worker can take the lock, answer and leave the gate.
  worker_lock->release();
  base::Result<base::ProcessState> done = base::testing::WaitWithin(worker, "worker in the gate");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->exit_code, 0);
  const std::string finished = Stamp();
  // Leaving the gate changes the stamp just as entering did; merely reading it, as the next check
  // shows, does not.
  EXPECT_NE(finished, inside);
  EXPECT_EQ(Stamp(), finished);
  EXPECT_EQ(MarkerCount(), 0u);

  // With the marker gone the same call needs no deadline and runs the function.
  ASSERT_FALSE(gate().WithExclusive(base::Background(), [&] {
    ran = true;
    return base::Error();
  }));
  EXPECT_TRUE(ran);
  // No writer ran meanwhile and nothing was retired: the stamp holds.
  EXPECT_EQ(Stamp(), finished);
}

TEST_F(CapacityE2E, DrainingRefusesNewRequests) {
  ASSERT_FALSE(gate().set("draining"));
  Outcome run = Control(Ticket("GET_GUI_BLOB", "{}"));
  // The refusal is an ordinary answer: the worker exits with 0 and the error is in the result
  // line.
  ASSERT_EQ(run.status, 0) << run.err;
  control::v1::Result r = ParseLine(run.out);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "STORAGE_INSUFFICIENT");
  // Resume opens the gate again, and the same request is served.
  ASSERT_FALSE(gate().Resume());
  Outcome open = Control(Ticket("GET_GUI_BLOB", "{}"));
  EXPECT_EQ(ParseLine(open.out).status, "ok") << open.err;
}

TEST_F(CapacityE2E, KilledWriterBlocksExclusiveUntilInspected) {
  base::Result<LockHolder> worker_lock = LockHolder::Start(dir_ + "/results/.worker.lock");
  ASSERT_TRUE(worker_lock);
  base::Process worker = StartWorker("killed");
  AwaitMarkers(1);
  // The wait for the complete marker has to come first, so that the kill hits the worker inside
  // the gate.
  ASSERT_FALSE(worker.signal(SIGKILL));
  (void)worker.wait();
  // Only after the worker is dead; released earlier, the lock would let it finish and remove its
  // marker.
  worker_lock->release();

  // Just one writer ran, so the first entry is its marker.
  const std::string marker = fs::directory_iterator(markers())->path().string();
  const std::string name = fs::path(marker).filename();
  std::ifstream in(marker, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These 64 characters are still dashes because the writer died before acknowledging its end.
  EXPECT_EQ(text.substr(91, 64), std::string(64, '-'));

  bool ran = false;
  // No deadline is set: a dead writer's marker has to be reported as an error, not waited for.
  base::Error err = gate().WithExclusive(base::Background(), [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(err.is(storagewatch::ErrUnfinishedWriter)) << err.text();
  EXPECT_NE(err.text().find("unconfirmed or invalid marker " + name + " (1 entries)"),
            std::string::npos)
      << err.text();
  // The refusal leaves the marker in place for the administrator to inspect.
  EXPECT_TRUE(fs::exists(marker));
  // Writers are still admitted meanwhile; only the controller is stopped.
  EXPECT_EQ(ParseLine(Control(Ticket("GET_GUI_BLOB", "{}")).out).status, "ok");
  // A later request that came and went does not clear the dead writer's marker.
  EXPECT_TRUE(gate()
                  .WithExclusive(base::Background(), [] { return base::Error(); })
                  .is(storagewatch::ErrUnfinishedWriter));

  // The administrator removes it; completed markers left by writers that
  // could not remove theirs are then retired with a record and a new epoch.
  fs::remove(marker);
  std::vector<std::string> completed;
  for (int n = 0; n < 2; ++n) {
    // Begun and acknowledged but not removed, which leaves the marker of a writer that finished
    // its work and failed only at the cleanup.
    base::Result<storagewatch::writerReceipt> receipt = gate().beginWriter();
    ASSERT_TRUE(receipt);
    ASSERT_FALSE(receipt->acknowledge());
    completed.push_back(fs::path(receipt->path).filename());
  }
  // Sorted by name, because the record is checked for that order below.
  std::sort(completed.begin(), completed.end());
  const std::string epoch_path = dir_ + "/act/state-observation/.observation-epoch";
  std::ifstream epoch_in(epoch_path);
  // Read before the exclusive run, for comparison with the epoch that the retirement writes.
  const std::string epoch_before((std::istreambuf_iterator<char>(epoch_in)),
                                 std::istreambuf_iterator<char>());
  ASSERT_FALSE(gate().WithExclusive(base::Background(), [&] {
    ran = true;
    return base::Error();
  }));
  // Still false after the refused attempt above, so this run must have set it.
  EXPECT_TRUE(ran);
  EXPECT_EQ(MarkerCount(), 0u);
  std::ifstream epoch_after_in(epoch_path);
  const std::string epoch_after((std::istreambuf_iterator<char>(epoch_after_in)),
                                std::istreambuf_iterator<char>());
  EXPECT_NE(epoch_after, epoch_before);
  std::ifstream record_in(dir_ + "/act/state-observation/.writer-retirement.json");
  const std::string record((std::istreambuf_iterator<char>(record_in)),
                           std::istreambuf_iterator<char>());
  // The record names the new epoch, which ties the retired markers to the change of the stamp's
  // epoch file.
  EXPECT_NE(record.find("\"epoch\":\"" + epoch_after + "\""), std::string::npos) << record;
  EXPECT_LT(record.find(completed[0]), record.find(completed[1])) << record;
}

// Three clients send requests without pause while the controller drains, holds and resumes the
// gate eight times. A marker seen during an exclusive section would mean that a request ran inside
// it.
TEST_F(CapacityE2E, CutoverCyclesNeverOverlapARequest) {
  // Atomic because the client threads and the controller loop run at the same time.
  std::atomic<bool> overlap{false};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::atomic<int> broken{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;  // guarded by failures_mutex
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      for (int n = 0; n < 6; ++n) {
        Outcome run = Control(Ticket("GET_GUI_BLOB", "{}"));
        // A worker that failed or printed nothing is broken; a refusal for lack of storage is an
        // expected answer and is counted apart.
        if (run.status != 0 || run.out.empty()) {
          ++broken;
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(std::to_string(run.status) + ": " + run.err);
          continue;
        }
        control::v1::Result r = ParseLine(run.out);
        if (r.status == "ok") {
          ++served;
        } else if (r.error && r.error->code == "STORAGE_INSUFFICIENT") {
          ++refused;
        } else {
          ++broken;
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(run.out);
        }
      }
    });
  }
  for (int cycle = 0; cycle < 8; ++cycle) {
    // Draining comes first, so no new request is admitted while WithExclusive waits for those
    // already inside.
    ASSERT_FALSE(gate().set("draining"));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::Error err = gate().WithExclusive(ctx, [&]() -> base::Error {
      // Looked at twice, with a pause between, so that a writer slipping in after the section
      // began is noticed too.
      if (MarkerCount() != 0) overlap = true;
      // Done inside the exclusive section, where no writer is left.
      if (base::Error held = gate().AcknowledgeHeld()) return held;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (MarkerCount() != 0) overlap = true;
      return {};
    });
    cancel();
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(gate().Resume());
    // Leaves the gate open for a moment, so that clients can be served between two cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (std::thread& t : clients) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(broken, 0) << (failures.empty() ? "" : failures.front());
  // 3 clients with 6 requests each make 18. How they divide depends on timing, so only the sum is
  // fixed.
  EXPECT_EQ(served + refused, 18);
  EXPECT_EQ(MarkerCount(), 0u);
}

TEST_F(CapacityE2E, SetAsRootKeepsTheServerAccountsOwnership) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody);
  const std::string act = dir_ + "/act";
  // Here nobody plays the server account. Giving the directory away takes root, and so the set
  // below runs as root too.
  ASSERT_EQ(::chown(act.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_FALSE(gate().set("held"));
  struct stat st {};
  ASSERT_EQ(::stat((act + "/capacity-write-policy.json").c_str(), &st), 0);
  // The policy file takes the owner of its directory, not that of the process that wrote it.
  EXPECT_EQ(st.st_uid, nobody->uid);
  EXPECT_EQ(st.st_gid, nobody->gid);
  // The worker reads the phase the controller wrote.
  control::v1::Result r = ParseLine(Control(Ticket("GET_GUI_BLOB", "{}")).out);
  // The phase "held" refuses a request with the same code as "draining".
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "STORAGE_INSUFFICIENT");

  const std::string state_dir = dir_ + "/capacity";
  fs::create_directories(state_dir);
  WriteText(state_dir + "/capacity.lock", "", 0600);
  base::Result<LockHolder> holder = LockHolder::Start(state_dir + "/capacity.lock");
  ASSERT_TRUE(holder);
  // The lock is already taken, so this must fail at once with EWOULDBLOCK; a second monitor run
  // does not queue behind the first.
  base::Result<base::Fd> lock = storagewatch::Lock(state_dir + "/capacity.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(base::ErrnoOf(lock.error()), EWOULDBLOCK);
}

}  // namespace
}  // namespace torvex::e2e
