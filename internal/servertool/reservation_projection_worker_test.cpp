/*
 * Tests the state query program from arguments and request to exit status, standard output and
 * standard error, and a few of its helpers directly. Query runs the program against the fixture's
 * configuration and repository, and tests change what it meets by replacing svnadmin, committing
 * and locking with the real svn, or writing authority records. The helper tests pass a fixed time
 * and their own device or sample functions, so expected validity periods can be worked out
 * exactly. Artifacts last from one Query to the next within a test, so the order of calls matters
 * where a generation or a stale answer is expected.
 */
#include "internal/servertool/reservation_projection_worker.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/activation/activation_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/serverconfig/config.hpp"
#include "internal/servertool/server_file_testing.hpp"
#include "internal/servertool/serving_state_testing.hpp"
#include "internal/servertool/serving_state_access.hpp"
#include "internal/servertool/serving_state_storage.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "internal/storagewatch/gate.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
using activation::testing::ReadFile;
using activation::testing::WriteFile;
using namespace servingstate_testing;

// Three queries share one stored artifact: the first creates it, the second finds the same locks,
// and the third has to answer from it.
TEST_F(ServingStateTest, V1ListsTheLiveLockAndKeepsItsGeneration) {
  Answer first = Query(Request("torvex.reservation/v1", kRepo));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.err.empty());
  // The answer is one line, and the newline ends it for a reader on the channel.
  ASSERT_EQ(first.out.back(), '\n');
  base::Result<reservation::v1::Result> parsed = reservation::v1::ParseResult(first.out);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << first.out;
  EXPECT_EQ(parsed->schema, "torvex.reservation/v1");
  EXPECT_EQ(parsed->generation, "1");
  // This number comes from the client's view and is separate from `generation`, which belongs to
  // the stored artifact.
  EXPECT_EQ(parsed->view_generation, 7);
  ASSERT_TRUE(parsed->reservations);
  ASSERT_EQ(parsed->reservations->size(), 1u);
  EXPECT_EQ((*parsed->reservations)[0].path, "a b.txt");
  EXPECT_EQ((*parsed->reservations)[0].owner_id, kClient);
  // A lock comment of several lines keeps its inner line break and loses the final one.
  EXPECT_EQ((*parsed->reservations)[0].comment, "two\nlines");
  EXPECT_FALSE(parsed->stale || parsed->unknown);

  Answer v2 = Query(Request("torvex.reservation/v2", kRepo));
  ASSERT_EQ(v2.status, 0) << v2.err;
  base::Result<reservation::v1::Result> again = reservation::v1::ParseResult(v2.out);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->repository_state, "active");
  // The locks have not changed since the v1 query, so the artifact keeps its generation although
  // another schema asked.
  EXPECT_EQ(again->generation, "1");

  SetSvnadmin("echo 'svnadmin: broken' >&2; exit 1");
  Answer stale = Query(Request("torvex.reservation/v1", kRepo));
  // A broken svnadmin does not fail the query. The client gets exit 0 and has to look at `stale`.
  ASSERT_EQ(stale.status, 0) << stale.err;
  base::Result<reservation::v1::Result> s = reservation::v1::ParseResult(stale.out);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->stale);
  // The tool's standard error is passed on as written, with the newline that echo added.
  EXPECT_EQ(s->detail, "SVN lock index: exit status 1: svnadmin: broken\n");
}

TEST_F(ServingStateTest, ServerSelectorAndDeletedRepository) {
  // An empty repository ID under v2 selects the server instead of a repository, which is the kind
  // of request that can carry storage capacity.
  Answer selector = Query(Request("torvex.reservation/v2", "", ",\"include_storage_capacity\":true"));
  ASSERT_EQ(selector.status, 0) << selector.err;
  base::Result<reservation::v1::Result> s = reservation::v1::ParseResult(selector.out);
  ASSERT_TRUE(s) << s.error().text() << selector.out;
  EXPECT_EQ(s->server_id, "files-example");
  EXPECT_EQ(s->server_display_name, "Torvex Files");
  ASSERT_TRUE(s->storage_capacity);
  EXPECT_EQ(s->storage_capacity->state, "observed");
  EXPECT_EQ(s->storage_capacity->valid_for_seconds, 180);
  EXPECT_NE(selector.out.find("Torvex Files"), std::string::npos);

  // Under v1 a repository outside the client's view is an access error with status 70 and no
  // result.
  Answer v1 = Query(Request("torvex.reservation/v1", kDeleted));
  EXPECT_EQ(v1.status, 70);
  EXPECT_EQ(v1.err,
            "serving-state authorization: torvex-serving-state: repository is not in the "
            "client's active view\n");
  EXPECT_TRUE(v1.out.empty());
}

TEST_F(ServingStateTest, ArgumentsLimitsAndParse) {
  // The first four cases end at the arguments, before the request is read. The later ones give no
  // arguments of their own and get past the client ID check, so Query supplies usable ones. Both
  // oversized requests end with the same message but meet different limits: 4097 blanks name no
  // schema and fall under the 4096 byte limit, while 1 MiB + 1 is refused before the schema is
  // looked at. An empty `err` means that just the start of the message is compared.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string request;
    int status;
    std::string err;
  } cases[] = {
      {"relative config", {"-config", "etc/server.json", kClient}, "{}", 64,
       "serving-state arguments: -config path must be absolute\n"},
      {"no client", {"-config", config_path_}, "{}", 64,
       "torvex-serving-state: client ID required\n"},
      {"blank client", {"  "}, "{}", 64, "torvex-serving-state: client ID required\n"},
      {"two clients", {"a", "b"}, "{}", 64, "torvex-serving-state: client ID required\n"},
      {"4097 bytes of blanks", {}, std::string(4097, ' '), 65,
       "torvex-serving-state: request exceeds size limit\n"},
      {"1 MiB + 1", {}, std::string(1024 * 1024 + 1, ' '), 65,
       "torvex-serving-state: request exceeds size limit\n"},
      {"not JSON", {}, "hello", 65, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer r = Query(c.request, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("serving-state request parse: ")) << r.err;
    }
    // Whatever the failure, nothing may reach standard output, where a client would take it for an
    // answer.
    EXPECT_TRUE(r.out.empty());
  }
  // 4096 bytes including the white space around it are a request.
  std::string request = Request("torvex.reservation/v1", kRepo);
  // Pads the request to exactly 4096 bytes, the largest size accepted. The blanks count towards
  // the limit and are trimmed before parsing.
  request += std::string(4096 - request.size(), ' ');
  Answer padded = Query(request);
  EXPECT_EQ(padded.status, 0) << padded.err;
}

// Runs the program with `args` in a private mount namespace whose
// /etc/torvex/server.json is the fixture's configuration: the status and
// standard error, packed.
std::string InNamespaceWithDefaultConfig(const std::string& dir, const std::string& config,
                                         const std::string& request,
                                         const std::vector<std::string>& args) {
  // unshare changes the calling process for good, so this has to run in a child. Making every
  // mount private first keeps the mounts below from spreading to the host's namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "unshare failed";
  }
  // The upper and work directories of an overlay must be on one filesystem, which their common
  // parent gives.
  const std::string up = dir + "/etc-upper", work = dir + "/etc-work", etc = dir + "/etc-torvex";
  std::error_code ec;
  for (const std::string& d : {up, work, etc}) std::filesystem::create_directories(d, ec);
  std::filesystem::copy_file(config, etc + "/server.json", ec);
  if (ec) return "fixture: " + ec.message();
  const std::string options = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
  // With the overlay in place, creating /etc/torvex writes into the upper directory and leaves the
  // host's /etc untouched.
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return "overlay on /etc failed";
  std::filesystem::create_directories("/etc/torvex", ec);
  // The copied configuration appears at the path that the program uses when no option is given.
  if (::mount(etc.c_str(), "/etc/torvex", nullptr, MS_BIND, nullptr) != 0) return "bind failed";
  base::Result<base::Fd> in = base::OpenFile(dir + "/ns-in", O_RDWR | O_CREAT | O_TRUNC, 0600);
  base::Result<base::Fd> out = base::OpenFile(dir + "/ns-out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::Result<base::Fd> err = base::OpenFile(dir + "/ns-err", O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The program reads from the current offset, so the file is rewound after the request is
  // written; otherwise it would see an empty request.
  if (!in || !out || !err || base::WriteAll(in->get(), request) || ::lseek(in->get(), 0, SEEK_SET) != 0) {
    return "files failed";
  }
  const int status = RunReservationProjectionWorker(args, in->get(), out->get(), err->get());
  ::lseek(err->get(), 0, SEEK_SET);
  base::Result<std::string> text = base::ReadAll(err->get(), 1 << 16);
  // The child hands back a single string, so status and text are packed into one and taken apart
  // by the parent.
  return base::testing::PackTexts({std::to_string(status), text ? *text : "unreadable"});
}

// Pins down that a lone `-config` is a client ID and not an option without its value. The same odd
// ID is tried with the configuration named explicitly and with the default one, and both must fail
// alike.
TEST_F(ServingStateTest, LoneConfigIsTheClientIDOfTheDefaultConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string request = Request("torvex.reservation/v1", kRepo);
  // What the client "-config" gets under the fixture's configuration named
  // explicitly...
  Answer named = Query(request, {"-config", config_path_, "-config"});
  // The first `-config` and its path are consumed as the option, which leaves the second as the
  // client ID. The refusal therefore comes from the authorization with 70, not from the argument
  // check with 64.
  EXPECT_EQ(named.status, 70);
  EXPECT_TRUE(named.err.starts_with("serving-state authorization: ")) << named.err;
  // ...is what a lone -config gets when that configuration is the default one.
  base::Result<base::testing::ChildResult> child = base::testing::RunInChild(
      [&] { return InNamespaceWithDefaultConfig(server_.dir(), config_path_, request, {"-config"}); });
  ASSERT_TRUE(child) << child.error().text();
  const std::vector<std::string> lone = base::testing::UnpackTexts(child->output);
  // Checked before indexing, because a setup failure in the child returns one plain message
  // instead of the packed pair.
  ASSERT_EQ(lone.size(), 2u) << child->output;
  EXPECT_EQ(lone[0], "70");
  // Equal messages show that both runs got as far as the same authorization step.
  EXPECT_EQ(lone[1], named.err);
}

TEST_F(ServingStateTest, ObservationChangedDuringQueryGives75) {
  // The tool stands for a storage writer finishing meanwhile: the
  // observation epoch moves.
  const std::string observed = ObservationDir();
  // A run with the ordinary tool has to succeed first, so that the 75 below can be put down to the
  // changed epoch.
  Answer before = Query(Request("torvex.reservation/v1", kRepo));
  ASSERT_EQ(before.status, 0) << before.err;
  // The script replaces the epoch file and then runs the real svnadmin with the same arguments, so
  // the listing itself succeeds and the fence is what fails. The umask makes a newly created file
  // private to its owner.
  SetSvnadmin("umask 077; printf %s " + std::string(64, 'b') + " > '" + observed +
              "/.observation-epoch'; exec /usr/bin/svnadmin \"$@\"");
  Answer r = Query(Request("torvex.reservation/v1", kRepo));
  EXPECT_EQ(r.status, 75) << r.err;
  // The result was already built when the change was noticed, but the check comes before the
  // write.
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.starts_with("serving-state observation: ")) << r.err;
}

}  // namespace
}  // namespace torvex::servertool

namespace torvex::servertool {
namespace {

TEST_F(ServingStateTest, AuthorisationTable) {
  const std::string wc = server_.config.ServiceWorkingCopy;
  auto request = [](std::string schema, std::string repo) {
    reservation::v1::Request r;
    r.schema = std::move(schema);
    r.repo_id = std::move(repo);
    return r;
  };
  // The revoked v2 case is refused because no record says the repository was deleted for the
  // realm. V3DeletedRunsNoToolAndWithdrawnGrantFails adds such a record, and the same request is
  // then answered as deleted. The last case puts `../clients/` in front of a valid client ID, and
  // that prefix alone has to get it refused.
  struct Case {
    std::string name;
    std::string client;
    reservation::v1::Request request;
    bool allowed;
  } cases[] = {
      {"v1 active", kClient, request("torvex.reservation/v1", kRepo), true},
      {"v3 active", kClient, request("torvex.reservation/v3", kRepo), true},
      {"v1 revoked", kClient, request("torvex.reservation/v1", kDeleted), false},
      {"v2 revoked, not deleted for the realm", kClient,
       request("torvex.reservation/v2", kDeleted), false},
      {"v2 unlisted", kClient, request("torvex.reservation/v2", "6f1c2a4e-3b5d-4c7e-9f10-a1b2c3d4e5f6"),
       false},
      {"v2 selector", kClient, request("torvex.reservation/v2", ""), true},
      {"v1 without repo breaks the rules", kClient, request("torvex.reservation/v1", ""), false},
      {"other client", "c0a80121-7ac0-4e1c-9c6d-2f3e4a5b6c7d",
       request("torvex.reservation/v2", ""), false},
      {"client id leaving the directory", "../clients/" + std::string(kClient),
       request("torvex.reservation/v2", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<authorizedView> got = authorizedStateView(wc, c.client, c.request);
    EXPECT_EQ(got.has_value(), c.allowed) << (got ? "" : got.error().text());
    if (!got) {
      // All refusals carry the same error, whether the client, the repository or the request is at
      // fault.
      EXPECT_TRUE(got.error().is(errReservationAccessDenied));
    } else {
      EXPECT_FALSE(got->deleted);
    }
  }
}

TEST_F(ServingStateTest, StorageWriteState) {
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path_, serverconfig::SecretActivation);
  ASSERT_TRUE(config) << config.error().text();
  // A fixed time makes `measured_at` comparable for equality.
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // Reports one device for every path, so device differences play no part in this test.
  DeviceFunc device = [](const std::string&) -> base::Result<std::uint64_t> { return 1; };
  // Open gate, no capacity-alerts.json beside the configuration: unknown.
  reservation::v1::StorageWrite open =
      projectStorageWrite(config_path_, kRepo, now, device, *config);
  EXPECT_EQ(open.state, "unknown");
  // Unknown comes without a time and with a validity of 0, so a client has nothing to keep.
  EXPECT_FALSE(open.measured_at);
  EXPECT_EQ(open.valid_for_seconds, 0);
  // Draining: blocked for 180 s whatever the capacity state says.
  ASSERT_FALSE(storagewatch::Gate{config->Activation.Root}.set("draining"));
  reservation::v1::StorageWrite draining =
      projectStorageWrite(config_path_, kRepo, now, device, *config);
  EXPECT_EQ(draining.state, "blocked");
  // The blocked state is measured now, by reading the gate, and does not depend on a stored
  // capacity observation.
  EXPECT_EQ(draining.measured_at, now);
  EXPECT_EQ(draining.valid_for_seconds, 180);

  // Through the program: a v2 repository result carries it.
  Answer v2 = Query(Request("torvex.reservation/v2", kRepo, ",\"include_storage_write\":true"));
  ASSERT_EQ(v2.status, 0) << v2.err;
  base::Result<reservation::v1::Result> parsed = reservation::v1::ParseResult(v2.out);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_TRUE(parsed->storage_write);
  // The gate is kept under the activation root, so the program run here still finds it draining.
  EXPECT_EQ(parsed->storage_write->state, "blocked");
}

}  // namespace
}  // namespace torvex::servertool

namespace torvex::servertool {
namespace {

TEST_F(ServingStateTest, V3NamesHolderRealmsAndPathOwnership) {
  // A second lock whose holder has no client record.
  const std::string d = server_.dir();
  // Commits a file with a space and non-ASCII letters in its name as the fixture's client, then
  // locks it as another user. `--no-unlock` matters: a plain commit would release the client's
  // lock on the first file, and one reservation instead of two would be left.
  ASSERT_EQ(std::system(("cd " + d + "/data-wc && echo y > 'Zażółć gęślą.txt' && /usr/bin/svn add -q 'Zażółć gęślą.txt' && /usr/bin/svn ci -q --no-unlock -m two --username " + std::string(kClient) + " && /usr/bin/svn lock -q --username c0a80121-7ac0-4e1c-9c6d-2f3e4a5b6c7d 'Zażółć gęślą.txt'").c_str()), 0);
  Answer v3 = Query(Request("torvex.reservation/v3", kRepo, ",\"include_storage_write\":true"));
  ASSERT_EQ(v3.status, 0) << v3.err;
  base::Result<reservation::v1::Result> parsed = reservation::v1::ParseResult(v3.out);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << v3.out;
  EXPECT_EQ(parsed->repository_state, "active");
  EXPECT_EQ(parsed->view_generation, 7);
  ASSERT_TRUE(parsed->storage_write);
  ASSERT_TRUE(parsed->reservations);
  ASSERT_EQ(parsed->reservations->size(), 2u);
  for (const reservation::v1::Reservation& r : *parsed->reservations) {
    // The realm is looked up through the holder's client record. A holder without one is still
    // listed, with an empty realm.
    EXPECT_EQ(r.owner_realm_id, r.owner_id == kClient ? kRealm : "") << r.path;
  }
  ASSERT_TRUE(parsed->path_ownership) << parsed->ownership_detail;
  // Revision 2 is the commit made above, so the ownership snapshot has to include it.
  EXPECT_EQ(parsed->path_ownership->revision, 2);
  ASSERT_EQ(parsed->path_ownership->entries.size(), 2u);
  EXPECT_EQ(parsed->path_ownership->entries[0].owner_realm_id, kRealm);
}

// A backslash in a file name is legal in Subversion but breaks the v3 rules. The test goes through
// it in two steps, first committed and then locked as well, because each spoils a different part
// of the v3 answer.
TEST_F(ServingStateTest, V3BackslashPathTurnsUnknownWhileV1StillListsIt) {
  const std::string d = server_.dir();
  // The C++ literal gives the shell one backslash, and the single quotes keep it as it is.
  ASSERT_EQ(std::system(("cd " + d + "/data-wc && echo z > 'a\\b.txt' && /usr/bin/svn add -q 'a\\b.txt' && /usr/bin/svn ci -q --no-unlock -m bs --username " + std::string(kClient)).c_str()), 0);
  // Committed only: the snapshot breaks the v3 rules.
  Answer committed = Query(Request("torvex.reservation/v3", kRepo));
  ASSERT_EQ(committed.status, 0) << committed.err;
  base::Result<reservation::v1::Result> c = reservation::v1::ParseResult(committed.out);
  ASSERT_TRUE(c) << c.error().text() << "\n" << committed.out;
  // Ownership is left out and its reason given, while the query as a whole succeeds.
  EXPECT_FALSE(c->path_ownership);
  // Refused by the history replay or by the v3 rules; either way a failed
  // snapshot, not a failed answer.
  EXPECT_FALSE(c->ownership_detail.empty());

  ASSERT_EQ(std::system(("cd " + d + "/data-wc && /usr/bin/svn lock -q --username " + std::string(kClient) + " 'a\\b.txt'").c_str()), 0);
  Answer locked = Query(Request("torvex.reservation/v3", kRepo));
  ASSERT_EQ(locked.status, 0) << locked.err;
  base::Result<reservation::v1::Result> l = reservation::v1::ParseResult(locked.out);
  ASSERT_TRUE(l) << l.error().text() << "\n" << locked.out;
  // Once the path is locked, the live reservations break the v3 rules too, so they turn unknown
  // and ownership is not given either.
  EXPECT_TRUE(l->unknown);
  EXPECT_EQ(l->ownership_detail, "live reservations unavailable");
  // The literal stands for two backslashes: `detail` quotes the path in escaped form.
  EXPECT_NE(l->detail.find("a\\\\b.txt"), std::string::npos) << l->detail;

  Answer v1 = Query(Request("torvex.reservation/v1", kRepo));
  ASSERT_EQ(v1.status, 0) << v1.err;
  base::Result<reservation::v1::Result> one = reservation::v1::ParseResult(v1.out);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(one->reservations);
  bool listed = false;
  // The fixture's own lock is in the list too, so the path is searched for instead of being
  // expected at a fixed place. Here it has its single, unescaped backslash.
  for (const reservation::v1::Reservation& r : *one->reservations) listed |= r.path == "a\\b.txt";
  EXPECT_TRUE(listed) << v1.out;
}

}  // namespace
}  // namespace torvex::servertool

namespace torvex::servertool {
namespace {

TEST_F(ServingStateTest, V3DeletedRunsNoToolAndWithdrawnGrantFails) {
  repoworker::testing::AuthorityRecords records(server_.config.ServiceWorkingCopy);
  // Marks the repository as deleted for the client's realm, which turns the refusal seen in
  // AuthorisationTable into an answer.
  records.Repository(kDeleted, kRealm, "deleted");
  const std::string ran = server_.dir() + "/svnadmin-ran";
  // The script records its arguments before running the real tool, so the mere existence of the
  // file proves that svnadmin was started.
  SetSvnadmin("echo \"$@\" >> '" + ran + "'; exec /usr/bin/svnadmin \"$@\"");
  for (const char* schema : {"torvex.reservation/v3", "torvex.reservation/v2"}) {
    SCOPED_TRACE(schema);
    Answer deleted = Query(Request(schema, kDeleted));
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    base::Result<reservation::v1::Result> parsed = reservation::v1::ParseResult(deleted.out);
    ASSERT_TRUE(parsed) << parsed.error().text() << deleted.out;
    EXPECT_EQ(parsed->repository_state, "deleted");
    // The list must be present and empty. An absent one would not say that there are no
    // reservations.
    ASSERT_TRUE(parsed->reservations);
    EXPECT_TRUE(parsed->reservations->empty());
  }
  // Checked after both schemas and before the next query, which is not part of this claim.
  EXPECT_FALSE(fs::exists(ran));

  // The view still lists the granted repository, its grant is withdrawn.
  Answer withdrawn = Query(Request("torvex.reservation/v3", kGranted));
  // The refusal comes from inside the autolock path, as its label shows, because v3 requests do
  // not pass through projectionPath. Being in the view is not enough for them.
  EXPECT_EQ(withdrawn.status, 70);
  EXPECT_EQ(withdrawn.err, "serving-state autolock: passport replacement is not authorized\n");
  EXPECT_TRUE(withdrawn.out.empty());
}

// Lets flock(1) hold the lock for about a second and measures that the v3 query waits for it
// instead of failing or going ahead.
TEST_F(ServingStateTest, V3WaitsForTheServiceWorkingCopyLock) {
  const std::string lock = server_.config.Root + "/.service-wc.lock";
  const std::string held = server_.dir() + "/held";
  base::Command holder;
  holder.path = "/usr/bin/flock";
  // flock runs the command once it has the lock, so the marker file appears only while the lock is
  // held.
  holder.args = {lock, "/bin/sh", "-c", "touch '" + held + "'; sleep 1"};
  holder.env = base::CurrentEnvironment();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  base::Result<base::Process> running = holder.start(ctx);
  ASSERT_TRUE(running) << running.error().text();
  // Polls for up to 500 * 10 ms = 5 s. Starting the query before the marker exists could let it
  // take the lock first.
  for (int i = 0; i < 500 && !fs::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(held)) << "flock(1) did not take the lock within 5 s";
  const auto start = std::chrono::steady_clock::now();
  Answer v3 = Query(Request("torvex.reservation/v3", kRepo));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(v3.status, 0) << v3.err;
  // The holder sleeps 1 s after making the marker. Asking for half of that leaves room for the
  // delay between the marker and the start of the clock.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  // Waits for the holder before cancelling its context, so that it ends by itself and can report
  // success.
  base::Result<base::ProcessState> ended = running->wait();
  EXPECT_TRUE(ended && ended->success());
  cancel();
}

}  // namespace
}  // namespace torvex::servertool

namespace torvex::servertool {
namespace {

TEST_F(ServingStateTest, StorageWriteFromTheCapacityObservation) {
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path_, serverconfig::SecretActivation);
  ASSERT_TRUE(config) << config.error().text();
  const std::string state_dir = server_.dir() + "/capacity";
  fs::create_directories(state_dir);
  // The settings have to lie beside server.json, where the projection looks for them, and they
  // name the directory of the saved state.
  WriteFile(server_.dir() + "/etc/capacity-alerts.json",
            "{\"schema\":\"torvex.capacity-alerts/v1\",\"realm_id\":\"" + std::string(kRealm) +
                "\",\"admin_email\":\"ops@example.org\",\"state_dir\":\"" + state_dir + "\"}",
            0644);
  // Loading the file here makes a mistake in the fixture show up as such; otherwise it would look
  // like an unknown state below.
  base::Result<capacityConfig> settings =
      loadCapacityConfig(server_.dir() + "/etc/capacity-alerts.json");
  ASSERT_TRUE(settings) << settings.error().text();
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // Saves a state whose observation is `ago` old and lists device 1 as available. Loading a file
  // that does not exist gives a fresh state to fill in, and saving to capacity.json replaces that
  // of the case before.
  auto observed = [&](std::chrono::milliseconds ago) {
    base::Result<storagewatch::State> state =
        storagewatch::Load(state_dir + "/absent.json", kRealm, "ops@example.org");
    ASSERT_TRUE(state) << state.error().text();
    state->observation = storagewatch::Observation{now.add(-ago), {{1, "available"}}};
    ASSERT_FALSE(state->Save(state_dir + "/capacity.json"));
  };
  DeviceFunc device = [](const std::string&) -> base::Result<std::uint64_t> { return 1; };
  // Puts the repository on device 2, which the observation does not list, and everything else on
  // device 1.
  DeviceFunc missing = [](const std::string& p) -> base::Result<std::uint64_t> {
    return p.ends_with(kRepo) ? 2 : 1;
  };
  // An observation is good for 180 s, and what is left of that is passed on in whole seconds: 180
  // - 100 = 80. At 179.5 s half a second remains, which is no whole second, so the state is
  // already unknown. A single unobserved device is enough for unknown even when the observation is
  // recent.
  struct Case {
    std::string name;
    std::chrono::milliseconds ago;
    DeviceFunc device;
    std::string state;
    std::int64_t valid;
  } cases[] = {
      {"100 s ago", std::chrono::seconds(100), device, "available", 80},
      {"179.5 s ago", std::chrono::milliseconds(179'500), device, "unknown", 0},
      {"device not observed", std::chrono::seconds(100), missing, "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observed(c.ago);
    reservation::v1::StorageWrite got =
        projectStorageWrite(config_path_, kRepo, now, c.device, *config);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.valid_for_seconds, c.valid);
  }
}

}  // namespace
}  // namespace torvex::servertool

namespace torvex::servertool {
namespace {

// Calls attachStorageCapacity without the program or its fixture, since it needs no more than a
// request, a result, a configuration, a time and a sample function.
TEST(StorageCapacity, OnlyOnTheSelectorOfAServerWithAnID) {
  serverconfig::Config config;
  config.Repositories.Root = "/srv/repos";
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // Total first, then available: 1000 and 400 bytes are expected back in that order.
  SampleFunc sample = [](const std::string&) -> base::Result<storagewatch::Sample> {
    return storagewatch::Sample{1000, 400};
  };
  SampleFunc failing = [](const std::string&) -> base::Result<storagewatch::Sample> {
    return base::Fail(base::Error::New("statvfs failed"));
  };
  // One byte beyond the largest total that a v1 result may hold.
  SampleFunc too_large = [](const std::string&) -> base::Result<storagewatch::Sample> {
    return storagewatch::Sample{reservation::v1::kMaxTotalBytes + 1, 1};
  };
  // Capacity is attached when it was asked for and the result names a server; if either is
  // missing, the field stays absent. A failed or oversized sample is different: the field is there
  // and says unknown, so the client learns that its question was understood.
  struct Case {
    std::string name;
    std::string server_id;
    bool asked;
    SampleFunc sample;
    std::string state;  // "" when no capacity is attached
  } cases[] = {
      {"observed", "files-example", true, sample, "observed"},
      {"not asked", "files-example", false, sample, ""},
      {"no server id", "", true, sample, ""},
      {"sample fails", "files-example", true, failing, "unknown"},
      {"beyond 2^53 - 1", "files-example", true, too_large, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reservation::v1::Request request;
    request.schema = "torvex.reservation/v2";
    request.include_storage_capacity = c.asked;
    reservation::v1::Result result;
    result.server_id = c.server_id;
    attachStorageCapacity(request, result, c.sample, config, now);
    EXPECT_EQ(result.storage_capacity.has_value(), !c.state.empty());
    // Nothing more can be compared when no capacity was expected and none was attached.
    if (!result.storage_capacity) continue;
    EXPECT_EQ(result.storage_capacity->state, c.state);
    // Sizes and validity are compared for a successful sample; for unknown the state alone is
    // fixed here.
    if (c.state == "observed") {
      EXPECT_EQ(result.storage_capacity->total_bytes, 1000u);
      EXPECT_EQ(result.storage_capacity->available_bytes, 400u);
      EXPECT_EQ(result.storage_capacity->measured_at, now);
      EXPECT_EQ(result.storage_capacity->valid_for_seconds, 180);
    }
  }
}

}  // namespace
}  // namespace torvex::servertool
