// CREATE_PUBLIC_SHARE of a share of 4,096 objects (a ticket near its 2 MiB
// limit) through the built worker, against GET_GUI_BLOB through it in the
// same run: what a large declaration adds to a request beyond the process,
// the locks and the start-up passes every request pays.
// The counter "x_gui_blob" is the ratio; it is also printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/worker_harness.hpp"

namespace {

namespace e2e = torvex::e2e;
using clock_type = std::chrono::steady_clock;

constexpr const char* kRepo = "7a7a7a7a-2222-4333-8444-555555555555";
constexpr int kObjects = 4096;
constexpr int kRounds = 8;

double Seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

class ShareServer : public e2e::WorkerE2E {
 public:
  void TestBody() override {}
  void Up() {
    SetUp();
    torvex::repoworker::testing::AuthorityRecords records(wc());
    records.Realm(e2e::kRealm, "kasia");
    records.Client(e2e::kClient, e2e::kRealm);
    records.Repository(kRepo, e2e::kRealm);
    e2e::Tool("svn", {"add", "-q", "--force", wc()});
    e2e::Tool("svn", {"commit", "-q", "-m", "records", wc()});
    WriteConfig(
        dir_ + "/repos",
        ",\n\"public_shares\": {\"enabled\": true, \"base_url\": \"https://share.example/\", "
        "\"zizuz_key_file\": \"" +
            dir_ +
            "/secrets/zizuz.key\", "
            "\"backchannel_network\": \"unix\", \"backchannel_address\": \"" +
            dir_ + "/backchannel.sock\"}");
  }
  void Down() { TearDown(); }
  bool Ok(const std::string& type, const std::string& payload, int n) {
    e2e::Outcome o =
        Control(e2e::Ticket(type, payload, fmt::format("99999999-0000-4000-8000-{:012d}", n),
                            fmt::format("88888888-0000-4000-8000-{:012d}", n)));
    return o.status == 0 && e2e::ParseLine(o.out).status == "ok";
  }
};

std::string LargeShare(int n) {
  std::string objects;
  const std::string dir(180, 'd');
  const std::string name(180, 'n');
  for (int i = 0; i < kObjects; ++i) {
    if (i > 0) objects += ',';
    objects += fmt::format(
        R"({{"public_id":"obj{:013d}","repo_path":"docs/{}/file-{:04d}.txt","display_name":"{} {:04d}","size":{}}})",
        i, dir, i, name, i, 1000 + i);
  }
  return fmt::format(
      R"({{"repo_id":"{}","source_root":"docs","slug":"duzy-{}","object_map":[{}]}})", kRepo, n,
      objects);
}

void BM_CreateLargeShareThroughWorker(benchmark::State& state) {
  ShareServer server;
  server.Up();
  double create = 0, blob = 0;
  int rounds = 0;
  std::size_t ticket_bytes = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string payload = LargeShare(rounds);
      ticket_bytes = e2e::Ticket("CREATE_PUBLIC_SHARE", payload).size();
      // Each measurement sits next to its baseline, so that a busy machine
      // weighs on both alike.
      auto start = clock_type::now();
      const bool made = server.Ok("CREATE_PUBLIC_SHARE", payload, 2 * rounds + 1);
      create += Seconds(start);
      start = clock_type::now();
      const bool read = server.Ok("GET_GUI_BLOB", "{}", 2 * rounds + 2);
      blob += Seconds(start);
      if (!made || !read) {
        state.SkipWithError(made ? "GET_GUI_BLOB failed" : "CREATE_PUBLIC_SHARE failed");
        server.Down();
        return;
      }
      ++rounds;
    }
  }
  server.Down();
  if (rounds == 0) return;
  state.counters["x_gui_blob"] = create / blob;
  std::printf(
      "CREATE_PUBLIC_SHARE of %d objects (ticket %zu bytes) %.1f ms, GET_GUI_BLOB %.1f ms, "
      "ratio %.2f (%d rounds)\n",
      kObjects, ticket_bytes, 1000 * create / rounds, 1000 * blob / rounds, create / blob, rounds);
}
BENCHMARK(BM_CreateLargeShareThroughWorker)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
