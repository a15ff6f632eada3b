// The built torvex-worker driven as the client session entry drives it:
// TMPDIR and PATH only, one ticket on standard input, in a private mount
// namespace whose /etc/torvex is a fixture configuration, against a real
// service working copy and a real gate root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/guiblob/blob.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace v1 = control::v1;
namespace fs = std::filesystem;

// Runs the built worker once per ticket and checks its exit status, its result line, its
// diagnostics and the files it leaves in the result store. Most tests build a ticket, hand it to
// Control and parse the output with ParseLine. A refusal meant for the client is a result with an
// error in it and status 0; a ticket or configuration that the worker turns down outright gives a
// nonzero status and empty output. The last test starts the program directly, without a ticket, to
// check how its name and first argument choose its role.
constexpr const char* kWorker = TORVEX_WORKER_PATH;

// The body of a result is JSON text of its own, so it takes a second decoding after ParseLine.
// Decode gives back an error that tests false on success, hence the EXPECT_FALSE.
guiblob::State StateOf(const v1::Result& result) {
  guiblob::State state;
  EXPECT_FALSE(base::json::Decode(result.result.text, state));
  return state;
}

TEST_F(WorkerE2E, GuiBlobRoundTripWithVersionConflict) {
  Outcome get = Control(Ticket("GET_GUI_BLOB", "{}"));
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "");
  v1::Result r = ParseLine(get.out);
  EXPECT_EQ(r.status, "ok");
  // The fields are realm, version, data and the conflict mark. An empty version means that nothing
  // is stored yet, and the first write below sends it back as `expected` to say so.
  EXPECT_EQ(StateOf(r), (guiblob::State{kRealm, "", "", false}));

  Outcome first = Control(Ticket("SET_GUI_BLOB", R"({"expected":"","data":"layout=1"})"));
  ASSERT_EQ(first.status, 0) << first.err;
  guiblob::State v1_state = StateOf(ParseLine(first.out));
  EXPECT_EQ(v1_state.data, "layout=1");
  EXPECT_FALSE(v1_state.version.empty());
  EXPECT_FALSE(v1_state.conflict);

  // Stale expectation: the stored state comes back marked, nothing changes.
  Outcome stale = Control(Ticket("SET_GUI_BLOB", R"({"expected":"","data":"layout=2"})"));
  ASSERT_EQ(stale.status, 0) << stale.err;
  // A conflict is an ordinary answer with status 0. It carries the current version and data, so
  // the client can base its next write on them.
  EXPECT_EQ(StateOf(ParseLine(stale.out)),
            (guiblob::State{kRealm, v1_state.version, "layout=1", true}));

  Outcome second = Control(
      Ticket("SET_GUI_BLOB", "{\"expected\":\"" + v1_state.version + "\",\"data\":\"layout=2\"}"));
  ASSERT_EQ(second.status, 0) << second.err;
  guiblob::State v2_state = StateOf(ParseLine(second.out));
  EXPECT_NE(v2_state.version, v1_state.version);

  // This ticket is built with the same arguments as the first one, yet it has to return the newest
  // state and not a replay of the first answer.
  Outcome again = Control(Ticket("GET_GUI_BLOB", "{}"));
  EXPECT_EQ(StateOf(ParseLine(again.out)), (guiblob::State{kRealm, v2_state.version, "layout=2"}));
  // Unbound: nothing of the GUI blob exchange lands in the result store.
  EXPECT_FALSE(fs::exists(dir_ + "/results/results/99999999-2222-4333-8444-555555555555"
                                 ".get_gui_blob.json"));
}

// Data whose escaped JSON text takes `escaped` bytes: each "<" takes six.
std::string DataEscapingTo(std::size_t escaped) {
  // The angles make 24000 escaped bytes and the letters fill the rest one for one: 24010 gives
  // 4000 "<" and 10 "a", only 4010 raw bytes. `escaped` must be at least 24000, or the unsigned
  // subtraction wraps to a huge length. As the raw size is 20000 bytes smaller, a limit counted on
  // raw bytes would not pass for the right one.
  constexpr std::size_t kAngles = 4000;
  return std::string(kAngles, '<') + std::string(escaped - 6 * kAngles, 'a');
}

TEST_F(WorkerE2E, GuiBlobIsStoredOnlyWhenItsStoredStateFitsTheEnvelope) {
  // The envelope is 25 bytes plus the escaped version and data; a new
  // version takes 36 of them.
  const std::size_t room = guiblob::kMaxEnvelopeBytes - 25 - 36;
  // Stored under a new version, this takes 25 + 36 + room bytes, which is exactly
  // kMaxEnvelopeBytes. `over` is one byte longer, so the pair tests both sides of the limit.
  const std::string largest = DataEscapingTo(room);
  const std::string over = DataEscapingTo(room + 1);
  int op = 0;
  auto control = [&](const std::string& type, const std::string& payload) {
    // A fresh operation per request, as a client sends them.
    return Control(Ticket(type, payload, fmt::format("99999999-2222-4333-8444-{:012d}", ++op)));
  };
  // The data is put into the JSON as it stands. That works for "<" and plain letters, but a quote
  // or backslash in it would break the ticket.
  auto set = [&](const std::string& expected, const std::string& data) {
    return control("SET_GUI_BLOB", "{\"expected\":\"" + expected + "\",\"data\":\"" + data + "\"}");
  };
  auto get = [&] {
    Outcome run = control("GET_GUI_BLOB", "{}");
    EXPECT_EQ(run.status, 0) << run.err;
    return StateOf(ParseLine(run.out));
  };
  const std::string file = dir_ + "/results/gui-blobs/" + kRealm + ".json";

  // Within the write's own rules, but its stored state would not be.
  Outcome refused = set("", over);
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.err, "");
  v1::Result r = ParseLine(refused.out);
  // With an empty `expected` the write takes 25 + room + 1 bytes, 35 under the limit, so the
  // ticket is valid and the refusal can come back as a result. Only the state to be stored, with
  // its 36-byte version, is one byte too long.
  ASSERT_TRUE(r.error) << refused.out;
  EXPECT_EQ(r.error->code, "GUI_BLOB_REJECTED");
  EXPECT_EQ(r.error->message, "GUI state could not be stored or read");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(get(), (guiblob::State{kRealm, "", "", false}));

  Outcome first = set("", largest);
  ASSERT_EQ(first.status, 0) << first.err;
  guiblob::State stored = StateOf(ParseLine(first.out));
  EXPECT_EQ(stored.data, largest);
  EXPECT_EQ(get(), stored);
  std::string replacement = largest;
  // Changing one plain letter for another keeps the escaped size the same, so the replacement also
  // fills the envelope exactly, now both as a write and as a stored state.
  replacement.back() = 'b';
  Outcome second = set(stored.version, replacement);
  ASSERT_EQ(second.status, 0) << second.err;
  guiblob::State replaced = StateOf(ParseLine(second.out));
  EXPECT_NE(replaced.version, stored.version);
  EXPECT_EQ(get(), replaced);

  // Against a version, one byte more breaks the write's own envelope: no
  // result, as for any invalid ticket, and the state stays and answers.
  Outcome invalid = set(replaced.version, over);
  EXPECT_EQ(invalid.status, 65);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err.rfind("repository worker: ", 0), 0u) << invalid.err;
  EXPECT_NE(invalid.err.find("GUI blob exceeds transport envelope"), std::string::npos)
      << invalid.err;
  EXPECT_EQ(get(), replaced);
  // The version from before the refused write is still the right one to expect. Had that write
  // changed the state, this one would meet a conflict and return other data.
  Outcome small = set(replaced.version, "layout=1");
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(StateOf(ParseLine(small.out)).data, "layout=1");
}

TEST_F(WorkerE2E, OnboardingSettingsTheStoreRefusesEndTheRun) {
  struct Case {
    const char* name;
    OnboardingSettings settings;
    std::string line;
  };
  const std::string attempts = "repository worker onboarding: OTP attempts must be positive\n";
  const std::string range = "repository worker onboarding: invalid reverse port range\n";
  // The three numbers are the OTP attempts, the first port and the last port. Each case breaks one
  // rule and keeps the other values valid, so the expected line can have only one cause.
  for (const Case& c : {
           Case{"no OTP attempts", {0, 20000, 20010}, attempts},
           Case{"negative OTP attempts", {-1, 20000, 20010}, attempts},
           Case{"first port 0", {5, 0, 20010}, range},
           Case{"last port below the first", {5, 20010, 20009}, range},
       }) {
    onboarding_ = c.settings;
    // The worker reads the settings from its configuration, so the file is written again for each
    // case. The ticket is valid and does not concern onboarding; the run still ends before
    // answering it.
    WriteConfig(dir_ + "/repos");
    Outcome run = Control(Ticket("GET_GUI_BLOB", "{}"));
    EXPECT_EQ(run.status, 78) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.line) << c.name;
  }
  // A range of one port is the server's single activation slot.
  onboarding_ = {1, 20000, 20000};
  WriteConfig(dir_ + "/repos");
  Outcome run = Control(Ticket("GET_GUI_BLOB", "{}"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ParseLine(run.out).status, "ok");
}

TEST_F(WorkerE2E, PreflightReservesAndIsReplayedByteForByte) {
  const std::string op = "77777777-2222-4333-8444-555555555555";
  std::string ticket = Ticket("STORAGE_PREFLIGHT", R"({"content_bytes":2000,"paths":3})", op);
  Outcome first = Control(ticket);
  ASSERT_EQ(first.status, 0) << first.err;
  v1::Result r = ParseLine(first.out);
  ASSERT_EQ(r.status, "ok") << first.out;
  v1::StoragePreflightResult body;
  ASSERT_FALSE(base::json::Decode(r.result.text, body));
  EXPECT_EQ(body.required_bytes, 67112864);  // 2 x 2000 + the 64 MiB floor of the headroom
  EXPECT_GE(body.available_bytes, body.required_bytes);
  EXPECT_FALSE(body.reservation_expires_at.empty());
  EXPECT_TRUE(fs::exists(dir_ + "/results/reservations/" + op + ".json"));

  Outcome replay = Control(ticket);
  ASSERT_EQ(replay.status, 0) << replay.err;
  // Equal bytes show that the stored answer is sent again. A new calculation could differ in its
  // expiry time or in the free space it found.
  EXPECT_EQ(replay.out, first.out);

  // The same operation id for another request and another size is refused
  // without a result.
  Outcome reuse = Control(Ticket("STORAGE_PREFLIGHT", R"({"content_bytes":9000,"paths":3})", op,
                                 "88888888-2222-4333-8444-000000000000"));
  EXPECT_EQ(reuse.status, 65);
  EXPECT_EQ(reuse.out, "");
  EXPECT_EQ(reuse.err.rfind("repository worker: ", 0), 0u) << reuse.err;
  // The original ticket still gets its first answer, so the refused reuse has not overwritten what
  // is stored under the operation id.
  EXPECT_EQ(Control(ticket).out, first.out);
}

TEST_F(WorkerE2E, PreflightOnSmallFileSystemAnswersStorageInsufficient) {
  tmpfs_ = dir_ + "/small";
  fs::create_directories(tmpfs_);
  ASSERT_EQ(::mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=32m,nr_inodes=2000"), 0);
  // Only the repositories move to the 32 MiB file system; the results stay under dir_. The mount
  // has to be in place by now, or the worker would measure the larger file system beneath.
  WriteConfig(tmpfs_);
  const std::string op = "66666666-2222-4333-8444-555555555555";
  Outcome run = Control(Ticket("STORAGE_PREFLIGHT", R"({"content_bytes":1000,"paths":1})", op));
  ASSERT_EQ(run.status, 0) << run.err;
  v1::Result r = ParseLine(run.out);
  ASSERT_EQ(r.status, "error");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "STORAGE_INSUFFICIENT");
  // 2 x 1000 + 67108864 gives 67110864, carried as text in the details. That is about 64.002 MiB,
  // which the message shows as 64.0.
  EXPECT_EQ(r.error->details.at("required_bytes"), "67110864");
  std::int64_t available = std::stoll(r.error->details.at("available_bytes"));
  EXPECT_GT(available, 0);
  EXPECT_LE(available, 32 << 20);
  EXPECT_EQ(r.error->message.rfind("server storage requires 64.0 MiB, ", 0), 0u)
      << r.error->message;
  EXPECT_FALSE(fs::exists(dir_ + "/results/reservations/" + op + ".json"));
}

TEST_F(WorkerE2E, HeldWritesAnswerStorageInsufficientAndStoreNothing) {
  SetGatePhase("held");
  Outcome run = Control(Ticket("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  v1::Result r = ParseLine(run.out);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "STORAGE_INSUFFICIENT");
  EXPECT_EQ(r.error->message, "Server writes are temporarily held until storage recovery");
  EXPECT_TRUE(r.error->details.empty());
  // Nothing is kept under the operation id, so the same ticket cannot be answered with this error
  // again from the store once writes are allowed.
  EXPECT_TRUE(fs::is_empty(dir_ + "/results"));

  // Another client's ticket, or a client without a view, gets nothing.
  Outcome other = Control(Ticket("GET_GUI_BLOB", "{}"), kReadOnlyClient);
  EXPECT_EQ(other.status, 65);
  EXPECT_EQ(other.out, "");
  const std::string stranger = "11111111-2222-4333-8444-777777777777";
  Outcome unknown = Control(Ticket("GET_GUI_BLOB", "{}", "99999999-2222-4333-8444-555555555555",
                                   "88888888-2222-4333-8444-555555555555", stranger),
                            stranger);
  EXPECT_EQ(unknown.status, 69);
  EXPECT_EQ(unknown.out, "");
}

TEST_F(WorkerE2E, TicketOverItsLimitIsRefusedWithoutResult) {
  std::string ticket = Ticket("GET_GUI_BLOB", "{}");
  // Spaces after a JSON value are legal, so the padding changes nothing but the length: a ticket
  // of 65536 bytes is answered, and one more space is enough to have it refused.
  std::string at_limit = ticket + std::string(65536 - ticket.size(), ' ');
  Outcome ok = Control(at_limit);
  EXPECT_EQ(ok.status, 0) << ok.err;
  Outcome over = Control(at_limit + " ");
  EXPECT_EQ(over.status, 65);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "repository worker: control ticket exceeds limit\n");
}

TEST_F(WorkerE2E, MalformedInputExits65WithOneDiagnosticLine) {
  Outcome run = Control("{\"type\": \"GET_GUI_BLOB\", nonsense");
  EXPECT_EQ(run.status, 65);
  EXPECT_EQ(run.out, "");
  ASSERT_FALSE(run.err.empty());
  // If the first newline is also the last character, the output is exactly one complete line.
  // Output without a newline fails too, since find then returns npos.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.err.rfind("repository worker: parse control envelope: ", 0), 0u) << run.err;
}

TEST_F(WorkerE2E, ReadOnlyClientIsRefusedAgainAndAgainWithoutPoisoning) {
  const std::string op = "55555555-2222-4333-8444-555555555555";
  std::string preflight = Ticket("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})", op,
                                 "88888888-2222-4333-8444-555555555555", kReadOnlyClient);
  // Both rounds send the same ticket, so the second shows that a refusal does not turn into some
  // other answer when it is repeated.
  for (int i = 0; i < 2; ++i) {
    Outcome run = Control(preflight, kReadOnlyClient);
    ASSERT_EQ(run.status, 0) << run.err;
    v1::Result r = ParseLine(run.out);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "CREATE_REPOSITORY_FORBIDDEN");
  }
  // The operation id is used again with another ticket type. An id bound to an earlier request
  // would end in 65, as in the preflight replay test; a refusal that fits the new type shows that
  // the earlier refusals bound nothing.
  Outcome gui = Control(
      Ticket("GET_GUI_BLOB", "{}", op, "88888888-2222-4333-8444-555555555555", kReadOnlyClient),
      kReadOnlyClient);
  ASSERT_EQ(gui.status, 0) << gui.err;
  EXPECT_EQ(ParseLine(gui.out).error->code, "GUI_BLOB_FORBIDDEN");
  Outcome visibility =
      Control(Ticket("SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"hidden"})", op,
                     "88888888-2222-4333-8444-555555555555", kReadOnlyClient),
              kReadOnlyClient);
  ASSERT_EQ(visibility.status, 0) << visibility.err;
  EXPECT_EQ(ParseLine(visibility.out).error->code, "REALM_SETTINGS_FORBIDDEN");
}

// The role table of the program, run without any configuration.
TEST(WorkerModeSwitch, RolesByNameAndFirstArgument) {
  base::Result<std::string> dir = base::MakeTempDir("worker-modes-");
  ASSERT_TRUE(dir);
  fs::create_directories(*dir + "/hooks");
  for (const char* name : {"pre-lock", "pre-commit"}) {
    // The worker is started under the link's name, which is what selects the hook role. A relative
    // target would be looked up from the hooks directory, so kWorker has to be an absolute path.
    fs::create_symlink(kWorker, *dir + "/hooks/" + name);
  }
  struct Case {
    std::string program;  // started through this path
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // prefix
  };
  const std::string usage = "usage: torvex-worker deploy < tunnel-session.json\n";
  const std::string id_required = "torvex-worker repository-control: client ID required\n";
  // A version flag is answered even under the pre-commit name, but only when it stands alone: one
  // extra argument leads to the usage line. Mode names are matched by case, so
  // "Repository-Control" gets the usage line too, while the lower-case name gets as far as asking
  // for its client ID.
  std::vector<Case> cases = {
      {kWorker, {"--lock-guard-version"}, 0, "torvex.lock-force-guard/v2\n", ""},
      {kWorker, {"--archive-guard-version"}, 0, "torvex.archive-protection/v1\n", ""},
      {*dir + "/hooks/pre-commit", {"--lock-guard-version"}, 0, "torvex.lock-force-guard/v2\n", ""},
      {kWorker, {"--lock-guard-version", "extra"}, 64, "", usage},
      {kWorker, {}, 64, "", usage},
      {kWorker, {"deploy", "extra"}, 64, "", usage},
      {kWorker, {"Repository-Control", "x"}, 64, "", usage},
      {kWorker, {"repository-control"}, 64, "", id_required},
      {kWorker, {"repository-control", "a", "b"}, 64, "", id_required},
      {kWorker, {"mobile-proof", "only-one"}, 64, "", ""},
      {kWorker, {"passport-reap", "--bogus"}, 64, "", ""},
      // Deployment and the device's key push need the configuration, which
      // this machine lacks.
      {kWorker, {"deploy"}, 78, "", "capacity gate config: "},
      {kWorker, {"mobile-onboard", "ignored"}, 78, "", "capacity gate config: "},
      {*dir + "/hooks/pre-lock", {"/repo", "/path", "user"}, 1, "",
       "Torvex: forced lock replacement/release is forbidden"},
      {*dir + "/hooks/pre-commit", {"/repo", "1-1"}, 0, "", ""},
      {*dir + "/hooks/pre-commit", {"/repo"}, 1, "", "Torvex: pre-commit expects REPOS TXN"},
  };
  for (const Case& c : cases) {
    base::Command cmd;
    cmd.path = c.program;
    cmd.args = c.args;
    // The environment holds PATH alone, so no variable of the test process can influence which
    // role is chosen.
    cmd.env = {"PATH=/usr/bin:/bin"};
    Outcome run = RunCommand(cmd);
    std::string label = c.program + (c.args.empty() ? "" : " " + c.args[0]);
    EXPECT_EQ(run.status, c.status) << label << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << label;
    // An empty `err` demands that standard error stays empty. Otherwise only the start is
    // compared, as the rest of a message may depend on the machine, but it must still be a single
    // line.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << label;
    } else {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << label << ": " << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << label << ": " << run.err;
    }
  }
  // The loop uses EXPECT checks only, so a failed case neither hides the cases after it nor skips
  // this removal.
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::e2e
