// The built torvex-service-wc-corrector as the client session entry runs
// it: installed set-user-id root (root:_torvex-state 4550) in a root-owned
// directory bound over /usr/local/libexec/torvex, the fixture configuration
// over /etc/torvex, run as the state account on a real svn checkout of the
// service repository; and the attacks a state account could try on it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// The build's binary is the copy source, and SetUp installs it twice in the fixture's libexec
// directory. kInstalled and kPlain are the paths of those two copies as seen inside the server
// namespace, so they are meaningful in an argv passed to Correct() but not in file calls made by
// the test itself.
constexpr const char* kCorrector = TORVEX_CORRECTOR_PATH;
constexpr const char* kInstalled = "/usr/local/libexec/torvex/torvex-service-wc-corrector";
constexpr const char* kPlain = "/usr/local/libexec/torvex/plain-corrector";

// The corrector's one-line JSON answer. The counts start at -1, which no real count can be, so a
// record that was not filled in cannot pass for "0 corrected" in the comparisons that follow a
// failed decode.
struct Record {
  std::int64_t corrected = -1;
  std::int64_t inspected = -1;
  std::string schema, status, working_copy;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("corrected", &Record::corrected),
                      Member("inspected", &Record::inspected), Member("schema", &Record::schema),
                      Member("status", &Record::status),
                      Member("working_copy", &Record::working_copy)};
  }
};

// lstat keeps a symbolic link from being followed, so the link's own owner is reported; the link
// test depends on that. If lstat fails, the test is marked failed and the zeroed struct yields uid
// 0, so a caller's comparison with root would hold and the recorded failure is what reveals the
// missing path.
uid_t UidOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Prepares a tree in which the state account owns the activation directory and root owns the
// configuration and a sentinel tree. A test then creates root-owned or unusual entries, calls
// Correct(), and judges exit status, output and owners. Because the test process is root, whatever
// it writes after SetUp is something the corrector has to deal with.
class CorrectorE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id program";
    base::Result<StateAccount> account = EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    fixture_parent_ = "/var/lib";
    WorkerE2E::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before dir_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string lib = dir_ + "/libexec";
    fs::create_directories(lib);
    // On a nosuid mount or under no_new_privs the kernel ignores the set-user-id bit. The
    // installed program would then run with the caller's uid, and the tests would meet the
    // "requires effective uid 0" refusal instead of the behaviour they are about.
    if (!SetUserIDApplies(lib)) {
      GTEST_SKIP() << "set-user-id bits do not apply in " << lib << " (nosuid or no_new_privs)";
    }
    InstallSetUserIDRoot(kCorrector, lib + "/torvex-service-wc-corrector", account_.gid);
    fs::copy_file(kCorrector, lib + "/plain-corrector");
    // 0555 lets the state account execute this copy but carries no set-user-id bit, so its
    // effective uid stays that of the caller. The "no set-user-id bit" case needs exactly this
    // difference from the installed copy.
    ASSERT_EQ(::chmod((lib + "/plain-corrector").c_str(), 0555), 0);
    struct group* pub = ::getgrnam("_torvex-public");
    ASSERT_NE(pub, nullptr);
    // Directory and file become root-owned, with group access for reading and no group write (0750
    // and 0640). This is the accepted baseline; the configuration test departs from it in one
    // property at a time and expects a refusal.
    ASSERT_EQ(::chown((dir_ + "/etc").c_str(), 0, pub->gr_gid), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
    ASSERT_EQ(::chown((dir_ + "/etc/server.json").c_str(), 0, pub->gr_gid), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc/server.json").c_str(), 0640), 0);
    // Hands the activation tree, working copy included, to the state account after the base
    // fixture has filled it. The exact counts expected later rest on this: entries left root-owned
    // here would be added to "corrected".
    ChownTree(dir_ + "/act", account_);
    // A root-owned tree beside the server that no correction may reach.
    sentinel_ = dir_ + "/sentinel";
    fs::create_directories(sentinel_ + "/deep");
    WriteText(sentinel_ + "/deep/file", "s", 0644);
  }

  // Runs the program as the state account inside the server namespace. The account switch comes
  // first in argv and the program with its arguments follows, so the set-user-id bit is the one
  // thing that can give the corrector root.
  Outcome Correct(const std::string& program = kInstalled,
                  const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = AsStateAccount("_torvex-state");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(ServerNamespaceCommand(dir_, argv));
  }

  Record Parse(const Outcome& run) {
    Record r;
    base::Error err = base::json::Decode(run.out, r, base::json::Mode::kStrict);
    EXPECT_FALSE(err) << run.out;
    return r;
  }

  // Starts at 1 because the directory iterator does not yield the working copy root, which the
  // corrector does count. A root holding admin, admin/realms and admin/realms/r.json gives 3 + 1 =
  // 4. Directory links are counted as entries and not entered, which is the iterator's default.
  std::int64_t Entries() const {
    std::int64_t n = 1;
    for (auto it = fs::recursive_directory_iterator(wc()); it != fs::recursive_directory_iterator();
         ++it) {
      ++n;
    }
    return n;
  }

  // Checks owners and also the number of entries: "deep" and "deep/file" make 2. The count catches
  // a file created through a planted link, which the owner checks on the known paths would miss.
  void ExpectSentinelUntouched() {
    for (const char* p : {"", "/deep", "/deep/file"}) EXPECT_EQ(UidOf(sentinel_ + p), 0u) << p;
    std::int64_t n = 0;
    for (auto it = fs::recursive_directory_iterator(sentinel_);
         it != fs::recursive_directory_iterator(); ++it) {
      ++n;
    }
    EXPECT_EQ(n, 2) << "nothing is created in the sentinel tree";
  }

  // The lock lies beside the working copy, not in it, so neither Entries() nor the corrector's
  // "inspected" count includes it.
  std::string lock() const { return dir_ + "/act/.service-wc.lock"; }

  StateAccount account_;
  std::string sentinel_;
};

TEST_F(CorrectorE2E, RootCreatedEntriesAreReownedWithExactCounts) {
  fs::create_directories(wc() + "/admin/realms");
  WriteText(wc() + "/admin/realms/r.json", "{}");
  WriteText(wc() + "/clients/root-made.json", "{}");
  // Taken after the root-owned files are made and before the corrector runs, so it includes the
  // four new entries and can be compared with "inspected" in both runs.
  const std::int64_t entries = Entries();
  Outcome first = Correct();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const Record r = Parse(first);
  EXPECT_EQ(r.corrected, 4);  // admin, realms, r.json, root-made.json
  EXPECT_EQ(r.inspected, entries);
  EXPECT_EQ(r.schema, "torvex.service-wc-ownership-correction/v1");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.working_copy, wc());
  EXPECT_EQ(first.out.back(), '\n');
  // The first line feed is also the last character, so the output is a single line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1);
  for (const auto& e : fs::recursive_directory_iterator(wc())) {
    EXPECT_EQ(UidOf(e.path()), account_.uid) << e.path();
  }
  EXPECT_EQ(UidOf(lock()), account_.uid);
  // The checkout still works for the state account.
  Outcome status = RunCommand([&] {
    base::Command cmd;
    std::vector<std::string> argv = AsStateAccount("_torvex-state");
    cmd.path = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.args.insert(cmd.args.end(), {"/usr/bin/svn", "status", "--", wc()});
    return cmd;
  }());
  EXPECT_EQ(status.status, 0) << status.err;

  // With nothing to change, a missing lock file is still made the owner's.
  fs::remove(lock());
  Outcome again = Correct();
  ASSERT_EQ(again.status, 0) << again.err;
  // The lock file was recreated and given to the state account in this run, yet "corrected" is 0:
  // the count covers working copy entries alone.
  EXPECT_EQ(Parse(again).corrected, 0);
  EXPECT_EQ(Parse(again).inspected, entries);
  EXPECT_EQ(UidOf(lock()), account_.uid);
}

TEST_F(CorrectorE2E, ALinkIsReownedItsTargetOutsideIsNot) {
  const std::string link = wc() + "/out";
  ASSERT_EQ(::symlink(sentinel_.c_str(), link.c_str()), 0);
  Outcome run = Correct();
  ASSERT_EQ(run.status, 0) << run.err;
  // One correction, the link itself. Had the walk gone through it, the sentinel directory and its
  // contents would have raised the count and changed owner.
  EXPECT_EQ(Parse(run).corrected, 1);
  EXPECT_EQ(UidOf(link), account_.uid);
  ExpectSentinelUntouched();
}

TEST_F(CorrectorE2E, AMountBelowTheWorkingCopyStopsTheWalkThere) {
  WriteText(wc() + "/clients/a-root.json", "{}");
  fs::create_directories(wc() + "/zz-mnt");
  // The mount point is given to the state account first, so its ownership is not a second
  // irregularity; the mount on top of it is what the walk has to stop at.
  ChownTree(wc() + "/zz-mnt", account_);
  MountTmpfs("act/service-wc/zz-mnt", "size=1m");
  Outcome run = Correct();
  EXPECT_EQ(run.status, 65);
  // Although an entry was already corrected, no record is printed: a stopped walk yields an error
  // line and an empty standard output, with the work done so far left in place.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "torvex-service-wc-corrector: service working-copy path " + wc() +
                         "/zz-mnt crosses a filesystem boundary\n");
  EXPECT_EQ(UidOf(wc() + "/clients/a-root.json"), account_.uid) << "earlier entries stay corrected";
}

TEST_F(CorrectorE2E, RefusalsAndTheirStatuses) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The FIFO is named "a-pipe" so that it sorts before "clients"; the walk stops there before it
  // reaches root-made.json. The expected text shows the type letter followed by dashes, without
  // the 0600 permissions the FIFO was given.
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((wc() + "/a-pipe").c_str(), 0600), 0); }, kInstalled, {},
       65, "torvex-service-wc-corrector: service working-copy path " + wc() +
               "/a-pipe has unsupported type p---------\n"},
      {"a root-owned activation root",
       [&] { ASSERT_EQ(::chown((dir_ + "/act").c_str(), 0, 0), 0); }, kInstalled, {}, 65,
       "torvex-service-wc-corrector: service-state owner must not be root\n"},
      {"no set-user-id bit", [] {}, kPlain, {}, 65,
       "torvex-service-wc-corrector: service working-copy ownership correction requires effective "
       "uid 0\n"},
      {"an argument", [] {}, kInstalled, {"x"}, 64,
       "torvex-service-wc-corrector: no arguments are accepted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(wc() + "/clients/root-made.json", "{}");
    c.make();
    Outcome run = Correct(c.program, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // Still owned by root: each of these refusals comes before the entry in clients/ is corrected.
    EXPECT_EQ(UidOf(wc() + "/clients/root-made.json"), 0u);
    // Undoes whatever the case did. Removing a path that does not exist is not an error, so the
    // call suits the cases without a FIFO, and ChownTree takes back the activation root that one
    // case gave to root.
    fs::remove(wc() + "/a-pipe");
    ChownTree(dir_ + "/act", account_);
    fs::remove(wc() + "/clients/root-made.json");
  }
}

TEST_F(CorrectorE2E, ConfigurationTheStateAccountCouldChangeIsRefused) {
  // Each rewrites server.json to name the sentinel tree as the working copy.
  const std::string config = dir_ + "/etc/server.json";
  const std::string text = [&] {
    std::ifstream in(config);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string attacked = [&] {
    std::string t = text;
    const std::string from = "\"" + wc() + "\"";
    const std::size_t at = t.find(from);
    // A lambda that returns a value cannot use ASSERT, so the missing path is recorded with EXPECT
    // and the replacement is guarded separately.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) t.replace(at, from.size(), "\"" + sentinel_ + "\"");
    return t;
  }();
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"server.json owned by the state account",
       [&] { ASSERT_EQ(::chown(config.c_str(), account_.uid, account_.gid), 0); }},
      {"server.json writable for its group",
       [&] { ASSERT_EQ(::chmod(config.c_str(), 0660), 0); }},
      {"/etc/torvex owned by the state account",
       [&] { ASSERT_EQ(::chown((dir_ + "/etc").c_str(), account_.uid, account_.gid), 0); }},
      {"/etc/torvex writable for its group",
       [&] { ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0770), 0); }},
  };
  struct group* pub = ::getgrnam("_torvex-public");
  ASSERT_NE(pub, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(config, attacked, 0640);
    // Puts the file's owner back to the baseline before the case makes its single change; the
    // directory is restored at the end of the loop body. Without both, a later case could be
    // refused because of an earlier one's change.
    ASSERT_EQ(::chown(config.c_str(), 0, pub->gr_gid), 0);
    c.make();
    Outcome run = Correct();
    EXPECT_EQ(run.status, 78);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("torvex-service-wc-corrector config: ", 0), 0u) << run.err;
    // The rewritten configuration names the sentinel as working copy, so a corrector that accepted
    // it would hand these root-owned files to the state account.
    ExpectSentinelUntouched();
    ASSERT_EQ(::chown((dir_ + "/etc").c_str(), 0, pub->gr_gid), 0);
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0750), 0);
  }
}

TEST_F(CorrectorE2E, PlantedLockFilesAndHardLinksAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  // "Too many levels of symbolic links" is the ELOOP text, which open gives when told not to
  // follow a final link. In the dangling case a followed link would create deep/new. A hard link
  // opens normally, so there the link count has to give it away.
  const std::vector<Case> cases = {
      {"lock a link to a sentinel file",
       [&] { ASSERT_EQ(::symlink((sentinel_ + "/deep/file").c_str(), lock().c_str()), 0); },
       "torvex-service-wc-corrector: open " + lock() + ": Too many levels of symbolic links\n"},
      {"lock dangling into a root-owned directory",
       [&] { ASSERT_EQ(::symlink((sentinel_ + "/deep/new").c_str(), lock().c_str()), 0); },
       "torvex-service-wc-corrector: open " + lock() + ": Too many levels of symbolic links\n"},
      {"lock a hard link to a sentinel file",
       [&] { ASSERT_EQ(::link((sentinel_ + "/deep/file").c_str(), lock().c_str()), 0); },
       "torvex-service-wc-corrector: service working-copy lock " + lock() +
           " is not a regular file with one link\n"},
      {"a hard link in the working copy",
       [&] { ASSERT_EQ(::link((sentinel_ + "/deep/file").c_str(), (wc() + "/hard").c_str()), 0); },
       "torvex-service-wc-corrector: service working-copy path " + wc() +
           "/hard has more than one link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove deletes a symbolic link itself and not its target, and drops just one name of a
    // hard-linked file, so the clean-up leaves the sentinel intact.
    fs::remove(lock());
    fs::remove(wc() + "/hard");
    c.make();
    Outcome run = Correct();
    EXPECT_EQ(run.status, 65);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // For the hard-link cases the planted name and deep/file are the same inode, so a change of
    // owner through either name would show here.
    ExpectSentinelUntouched();
  }
}

TEST_F(CorrectorE2E, ADirectorySwappedForALinkInALoopRedirectsNothing) {
  // A state-account process keeps swapping clients/ for a link to the
  // sentinel tree while the corrector runs again and again.
  const std::string script =
      "cd \"$1\" || exit 1\nln -s \"$2\" clients.link\n"
      "while :; do mv -T clients clients.real; mv -T clients.link clients;"
      " mv -T clients clients.link; mv -T clients.real clients; done\n";
  // One round of the script is four renames: the directory moves aside, the link takes its name,
  // the link moves back, the directory returns. mv -T treats the destination as a plain name;
  // without it, moving onto a link to a directory would move the source into that directory.
  WriteText(dir_ + "/swap.sh", script, 0755);
  base::Command swap;
  std::vector<std::string> argv = AsStateAccount("_torvex-state");
  swap.path = argv.front();
  swap.args.assign(argv.begin() + 1, argv.end());
  swap.args.insert(swap.args.end(), {"/bin/sh", dir_ + "/swap.sh", wc(), sentinel_});
  swap.own_process_group = true;
  base::Result<base::Process> swapper = swap.start(base::Background());
  ASSERT_TRUE(swapper) << swapper.error().text();
  {
    // Stopped on every way out of the loop.
    struct Stopper {
      base::Process& p;
      // An ASSERT in the loop returns from the test, and the destructor still runs then. On the
      // normal path the scope closes before the checks below, so the swapping has ended when the
      // link is removed and the sentinel is counted.
      ~Stopper() { Stop(p, "swap loop"); }
    } stopper{*swapper};
    // Which outcome a run has depends on timing, so both 0 and 65 are accepted and the tally is
    // printed, not asserted. What must hold in either case is the state of the sentinel
    // afterwards.
    int ok = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
      WriteText(wc() + "/a-root-made", "x");  // sorts before clients: something to correct
      Outcome run = Correct();
      ASSERT_TRUE(run.status == 0 || run.status == 65) << run.status << " " << run.err;
      (run.status == 0 ? ok : refused)++;
    }
    std::cout << "swap loop: " << ok << " corrected, " << refused << " refused\n";
  }
  fs::remove(wc() + "/clients.link");
  ExpectSentinelUntouched();
}

}  // namespace
}  // namespace torvex::e2e
