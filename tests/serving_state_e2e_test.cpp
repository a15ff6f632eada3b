// torvex-serving-state as a built program on the fixture server: killed at
// each step of an artifact replacement, and sampling a small tmpfs.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "internal/servertool/serving_state_testing.hpp"
#include "pkg/reservation/v1/batch.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/reservation/v1/scope.hpp"
#include "pkg/reservationprojection/store.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
namespace v1 = reservation::v1;
using namespace servingstate_testing;

// Runs the built program against a fixture server and checks that its stored reservation artifact
// and its answers stay consistent when it is killed or when storage changes under it. Requests go
// in on standard input; the tests then read the reply, the exit status and the artifact through
// the projection store. A tracer placed before the program kills it at chosen system calls, and a
// replaced svnadmin lets a writer through in the middle of a query. The last fixture puts the
// repositories on a small tmpfs to check the reported capacity.
constexpr const char* kProgram = TORVEX_SERVING_STATE_PATH;
constexpr const char* kGateWriter = TORVEX_GATE_WRITER;

class ServingStateE2E : public ServingStateTest {
 protected:
  // The program itself, with `prefix` (a tracer) in front.
  e2e::Outcome Run(const std::string& request, std::vector<std::string> prefix = {}) {
    base::Command cmd;
    // The program's own command line goes after the prefix, so the first word is the tracer when
    // there is one and the program itself otherwise.
    prefix.insert(prefix.end(), {kProgram, "-config", config_path_, kClient});
    cmd.path = prefix.front();
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdin_from = base::Input::Bytes(request);
    return e2e::RunCommand(cmd);
  }

  std::string ProjectionDir() const { return server_.dir() + "/results/reservation-projection"; }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(ProjectionDir())) {
      const std::string name = e.path().filename();
      if (name.starts_with(".reservation-projection-")) names.push_back(name);
    }
    return names;
  }

  // The paths the stored artifact holds.
  std::set<std::string> Stored(std::int64_t* generation) const {
    // Reads the artifact from disk without running the program. If it cannot be loaded, the
    // failure is recorded, the set is empty and *generation keeps its old value, so callers set it
    // beforehand.
    base::Result<reservationprojection::Loaded> loaded =
        reservationprojection::Store{ProjectionDir()}.Load(kRepo);
    EXPECT_TRUE(loaded && loaded->found) << (loaded ? "not found" : loaded.error().text());
    std::set<std::string> paths;
    if (!loaded || !loaded->found) return paths;
    *generation = loaded->artifact.generation;
    if (loaded->artifact.reservations) {
      for (const v1::Reservation& r : *loaded->artifact.reservations) paths.insert(r.path);
    }
    return paths;
  }

  void Svn(const std::string& args) {
    // Commands run inside the working copy under the client's name, so a lock set here belongs to
    // the client that later asks.
    ASSERT_EQ(std::system(("cd " + server_.dir() + "/data-wc && /usr/bin/svn -q " + args +
                           " --username " + kClient)
                              .c_str()),
              0)
        << args;
  }
};

// Killed on entry to the k-th call of each step of the replacement (the
// temporary file's write, its fsync, the rename, the directory's fsync):
// the old or the new artifact stays, and at most one temporary file.
TEST_F(ServingStateE2E, KilledArtifactReplacementsLeaveOldOrNew) {
  Svn("cp 'a b.txt' b.txt");
  Svn("ci -m b");
  const std::string v1 = Request("torvex.reservation/v1", kRepo);
  // This first query stores an artifact. The loop needs one, as it begins each round by loading
  // the current state.
  ASSERT_EQ(Run(v1).status, 0);
  bool locked = false;
  int killed = 0;
  std::set<std::string> kept_old;
  std::set<std::string> kept_new;
  // Several names stand for one step because the C library may use any of the rename or sync
  // calls. A call the program never makes costs one round: nothing is killed, the query completes,
  // and the loop moves on.
  for (const char* syscall : {"write", "fsync", "fdatasync", "rename", "renameat", "renameat2"}) {
    // The kill point moves one call further each round. Once the program makes fewer than k such
    // calls it runs to the end, and that ends the inner loop.
    for (int k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} #{}", syscall, k));
      ASSERT_LT(k, 60) << "the query never completed";
      std::int64_t old_generation = 0;
      const std::set<std::string> before = Stored(&old_generation);
      // Locking and unlocking in turn gives each round a real change, so the query has to replace
      // the artifact and cannot leave it as it is.
      Svn(locked ? "unlock b.txt" : "lock b.txt");
      locked = !locked;
      std::set<std::string> after = before;
      if (locked) after.insert("b.txt");
      else after.erase("b.txt");

      // The tracer sends SIGKILL at the k-th call of the given kind, which gives the program no
      // chance to clean up.
      e2e::Outcome traced = Run(v1, {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                                     std::string("trace=") + syscall, "-e",
                                     fmt::format("inject={}:signal=SIGKILL:when={}", syscall, k),
                                     "--"});
      std::int64_t generation = 0;
      const std::set<std::string> stored = Stored(&generation);
      // The generation number tells which artifact survived. The same number must come with the
      // old paths, and the next number with the new ones; a mix would mean a torn replacement.
      if (generation == old_generation) {
        EXPECT_EQ(stored, before);
      } else {
        EXPECT_EQ(generation, old_generation + 1);
        EXPECT_EQ(stored, after);
      }
      EXPECT_LE(TempFiles().size(), 1u);
      // Removed so that a leftover from this round is not counted in the next.
      for (const std::string& name : TempFiles()) fs::remove(ProjectionDir() + "/" + name);
      if (traced.status == 0) {
        EXPECT_EQ(generation, old_generation + 1);
        break;
      }
      ++killed;
      (generation == old_generation ? kept_old : kept_new).insert(syscall);
      // The next query finds the change, whichever artifact it was left.
      e2e::Outcome next = Run(v1);
      // This run also brings the stored artifact up to date, which gives the next round a known
      // starting point.
      ASSERT_EQ(next.status, 0) << next.err;
      base::Result<v1::Result> answered = v1::ParseResult(next.out);
      ASSERT_TRUE(answered) << answered.error().text();
      std::set<std::string> paths;
      for (const v1::Reservation& r : answered->reservations.value_or(std::vector<v1::Reservation>{})) {
        paths.insert(r.path);
      }
      EXPECT_EQ(paths, after);
    }
  }
  EXPECT_GE(killed, 4) << "too few kill points reached the replacement";
  // Killed at the temporary file's write, its fsync and the rename: the
  // old artifact; at the directory's fsync: the new one.
  EXPECT_TRUE(kept_old.contains("write") && kept_old.contains("fsync"));
  EXPECT_TRUE(kept_old.contains("renameat") || kept_old.contains("rename") ||
              kept_old.contains("renameat2"));
  EXPECT_TRUE(kept_new.contains("fsync"));
}

// A storage writer runs through the gate, start to end, while the lock
// listing is read: single answers fail with 75 and write nothing; a batch
// tries three times.
TEST_F(ServingStateE2E, GateWriterDuringTheQuery) {
  // The file holds how many svnadmin calls will still let a writer through. While it is above 0, a
  // call lowers it by one and runs the gate writer to its end before the real svnadmin.
  const std::string count = server_.dir() + "/writers";
  SetSvnadmin("n=$(cat '" + count + "'); if [ \"$n\" -gt 0 ]; then echo $((n-1)) > '" + count +
              "'; '" + kGateWriter + "' '" + server_.config.Root +
              "' || exit 9; fi; exec /usr/bin/svnadmin \"$@\"");
  for (const char* schema : {"torvex.reservation/v1", "torvex.reservation/v2"}) {
    SCOPED_TRACE(schema);
    WriteFile(count, "1\n");
    e2e::Outcome r = Run(Request(schema, kRepo));
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "serving-state observation: server state changed during observation; "
              "reconciliation required\n");
    // The counter at 0 proves that the writer did run during the query.
    EXPECT_EQ(ReadFile(count), "0\n");
  }

  // The granted repository's withdrawn grant would refuse the page.
  clientview::View view = *clientview::Load(server_.config.ServiceWorkingCopy + "/clients/" +
                                            kClient + "/view.json");
  std::erase_if(view.repositories,
                [](const clientview::Repository& r) { return r.repo_id == kGranted; });
  // StoreIfNewer must accept the edited view, so it gets a new generation number.
  view.generation = 8;
  const std::string view_path =
      server_.config.ServiceWorkingCopy + "/clients/" + kClient + "/view.json";
  ASSERT_TRUE(clientview::StoreIfNewer(view_path, view));
  const std::string text = ReadFile(view_path);
  v1::BatchRequest batch;
  batch.schema = std::string(v1::kBatchSchemaV2);
  // The digest is made from the view as stored, after the edit, so that the request matches what
  // the program will read.
  batch.scope = *v1::ScopeDigest("files-example", *clientview::Decode(text), v1::ScopeListsOf(text));
  const std::string request = *base::json::EncodeCompact(batch);
  // Two disturbed attempts leave the third one quiet, so the batch succeeds. With 3 below, each of
  // the three attempts meets a writer and the batch fails.
  WriteFile(count, "2\n");
  e2e::Outcome twice = Run(request);
  ASSERT_EQ(twice.status, 0) << twice.err;
  v1::BatchResponse page;
  ASSERT_FALSE(base::json::Decode(twice.out, page)) << twice.out;
  EXPECT_EQ(page.entries.size(), 1u);
  WriteFile(count, "3\n");
  e2e::Outcome thrice = Run(request);
  EXPECT_EQ(thrice.status, 70);
  EXPECT_EQ(thrice.out, "");
  EXPECT_EQ(thrice.err,
            "reservation batch: server state changed during observation; reconciliation "
            "required\n");
}

// The repositories on a 32 MiB tmpfs: the server selector reports its size.
class ServingStateTmpfsE2E : public ServingStateE2E {
 protected:
  void SetUp() override {
    // The skip comes before the server is built. TearDown still runs, finds mounted_ empty and
    // unmounts nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    ServingStateE2E::SetUp();
  }
  void Configure(serverconfig::File& f) override {
    fs::create_directories(f.Repositories.Root);
    ASSERT_EQ(::mount("tmpfs", f.Repositories.Root.c_str(), "tmpfs", 0, "size=32m,nr_inodes=2000"),
              0)
        << "mount tmpfs: " << std::strerror(errno);
    // Set only after the mount has succeeded, so TearDown does not try to unmount a plain
    // directory.
    mounted_ = f.Repositories.Root;
  }
  void TearDown() override {
    // A lazy unmount works even if a file there is still open, and it comes before the base class
    // tears down the server.
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    ServingStateE2E::TearDown();
  }
  std::string mounted_;
};

TEST_F(ServingStateTmpfsE2E, CapacityOfTheRepositoriesFileSystem) {
  e2e::Outcome r =
      Run(Request("torvex.reservation/v2", "", ",\"include_storage_capacity\":true"));
  ASSERT_EQ(r.status, 0) << r.err;
  base::Result<v1::Result> parsed = v1::ParseResult(r.out);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_TRUE(parsed->storage_capacity);
  EXPECT_EQ(parsed->storage_capacity->state, "observed");
  EXPECT_EQ(parsed->storage_capacity->total_bytes, 32u << 20);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mounted_.c_str(), &st), 0);
  const std::uint64_t free_now = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // Nothing else writes there meanwhile but the program's own artifacts.
  EXPECT_LE(parsed->storage_capacity->available_bytes, 32u << 20);
  // Space may have been freed between the two measurements, so the reported value may fall short
  // by up to 1 MiB. A report of 20 MiB, for example, passes while no more than 21 MiB are free
  // now.
  EXPECT_GE(parsed->storage_capacity->available_bytes + (1u << 20), free_now);
  EXPECT_EQ(parsed->storage_capacity->valid_for_seconds, 180);
}

}  // namespace
}  // namespace torvex::servertool
