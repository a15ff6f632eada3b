// The vadir-v1 mode end to end: the built worker per request against a real
// service working copy, real FSFS repositories, the gate root and the vadir
// root, with repository hooks as crash points.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/archive_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/vadir_client.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the built worker through uploads, commits and downloads, one process per request, and
// compares its reply frames with what ends up on disk and in the repositories. The fixture puts
// four repositories in the client's view, creates three of them on disk and sets a logging wrapper
// in front of svnlook; its helpers build the request JSON and send it through a fresh client. An
// upload goes from receiving to committing when its last window is stored, and to published after
// PUT_COMMIT. A download is discovered, quoted, fetched window by window under one transfer id and
// then released.
constexpr const char* kWorker = TORVEX_WORKER_PATH;
// These ids pair with the view entries in SetUp: this is the writable repository the helpers
// default to, and the next three stand for a read-only, a disabled and an archived one. An id
// outside the set, such as the one ending in 9 in Refusals, is absent from the view.
constexpr const char* kRW = "bbbbbbbb-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kRO = "bbbbbbbb-bbbb-4ccc-8ddd-000000000002";
constexpr const char* kOff = "bbbbbbbb-bbbb-4ccc-8ddd-000000000003";
constexpr const char* kArchived = "bbbbbbbb-bbbb-4ccc-8ddd-000000000004";
// Every download window sends this id and the token below, so all windows belong to one transfer
// and GET_RELEASE can name it again. The cache directory checked after the release carries this id
// as its name.
constexpr const char* kTransfer = "22222222-2222-4333-8444-555555555555";
constexpr const char* kToken = "33333333-2222-4333-8444-555555555555";

// Pads n to twelve places so the text keeps the shape of a UUID: gen(3) ends in 000000000003. The
// result is 36 characters plus the terminator, so the 40-byte buffer holds it for any int.
std::string gen(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "11111111-2222-4333-8444-%012d", n);
  return buf;
}

// Hashes in steps of 1 MiB. The last read comes up short and puts the stream in a failed state, so
// gcount(), not the buffer size, tells how many bytes still count before the loop ends.
std::string fileSha(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  base::Sha256Hasher hasher;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

class VadirE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // tested here before the working copy is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repoworker::testing::AuthorityRecords records(wc());
    auto entry = [](const char* id, const char* access, const char* state) {
      clientview::Repository r;
      r.repo_id = id;
      r.display_name = "r";
      r.url = repoworker::testing::RepoURL(id);
      r.access = access;
      r.state = state;
      return r;
    };
    // The archived repository is "rw" and "active" in the view, so a refused write there has to
    // come from the archive policy set below. The disabled one gets a view entry but neither a
    // record nor a repository on disk.
    records.WriteView(kClient, kRealm, "normal",
                      {entry(kRW, "rw", "active"), entry(kRO, "r", "active"),
                       entry(kOff, "rw", "disabled"), entry(kArchived, "rw", "active")});
    records.Repository(kRW, kRealm);
    records.Repository(kRO, kRealm);
    repoworker::repositoryRecord archived = records.RepoRecord(kArchived, kRealm);
    archived.archive_policy = repoworker::testing::ArchivedPolicy(kArchived);
    records.Repository(archived);
    // --force lets svn add walk into directories that are already versioned and pick up the new
    // files in them; without it the add would stop at such a directory.
    Tool("svn", {"add", "-q", "--force", wc() + "/admin", wc() + "/clients"});
    Tool("svn", {"commit", "-q", "-m", "repositories", wc()});
    for (const char* repo : {kRW, kRO, kArchived}) {
      Tool("svnadmin", {"create", dir_ + "/repos/" + repo});
    }
    // svnlook through a wrapper that logs every call.
    WriteText(dir_ + "/bin/svnlook",
              "#!/bin/sh\necho \"$*\" >> " + dir_ + "/svnlook.log\nexec /usr/bin/svnlook \"$@\"\n",
              0755);
    // The leading comma makes this a further member after the settings already written.
    // WriteConfig has to follow, or the worker would not be pointed at the wrapper and countLogged
    // would find no calls.
    repositories_extra_ = ",\n  \"svnlook_binary\": \"" + dir_ + "/bin/svnlook\"";
    WriteConfig(dir_ + "/repos");
  }

  // Each call makes a new client with the same pid file, so the file names the worker of the
  // latest request, the one a crash hook has to kill.
  VadirClient client() const {
    VadirClient c(kWorker, dir_ + "/etc/server.json", kClient);
    c.pid_file = dir_ + "/worker.pid";
    return c;
  }
  std::string id(const std::string& g, std::int64_t size, const std::string& sha,
                 const std::string& path = "media/big file.iso", const char* repo = kRW) {
    return IdentityJSON(repo, path, g, size, sha);
  }
  // The declared offset is also the place the bytes are read from in the file. With `cut` or
  // `kill` the header still announces the full `length`, so the worker gets fewer bytes than it
  // was promised.
  VadirRun put(const std::string& identity, const std::string& file, std::int64_t offset,
               std::int64_t length, std::optional<std::int64_t> cut = {},
               std::optional<std::int64_t> kill = {}) {
    VadirSend s;
    s.header = VadirRequest("PUT_WINDOW", identity,
                            ",\"offset\":" + std::to_string(offset) +
                                ",\"payload_size\":" + std::to_string(length));
    s.payload = {file, offset, length, ""};
    s.cut_after = cut;
    s.kill_after = kill;
    return client().Send(s);
  }
  VadirRun simple(const std::string& op, const std::string& identity, const std::string& extra = "") {
    VadirSend s;
    s.header = VadirRequest(op, identity, extra);
    return client().Send(s);
  }
  // Calls with the same `out` and rising offsets build up one complete file, which a test can then
  // hash as a whole.
  VadirRun getWindow(const std::string& identity, std::int64_t rev, std::int64_t offset,
                     std::int64_t length, const std::string& out) {
    VadirSend s;
    s.header = VadirRequest("GET_WINDOW", identity,
                            ",\"revision\":" + std::to_string(rev) + ",\"transfer_id\":\"" +
                                kTransfer + "\",\"confirmation_token\":\"" + kToken +
                                "\",\"offset\":" + std::to_string(offset) +
                                ",\"payload_size\":" + std::to_string(length));
    s.window_file = out;
    return client().Send(s);
  }
  std::string look(const std::vector<std::string>& args) { return Tool("svnlook", args); }
  // Counts the log lines that start with the given svnlook subcommand. rfind with position 0
  // matches only at the start of the line, and the added space keeps a longer subcommand with the
  // same beginning from counting.
  int countLogged(const std::string& word) {
    std::ifstream in(dir_ + "/svnlook.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(word + " ", 0) == 0;
    return n;
  }
  // One whole small file in one window: the generation ends in "committing".
  std::string uploadSmall(const std::string& g, std::int64_t size, const std::string& path) {
    const std::string file = dir_ + "/" + g + ".bin";
    const std::string sha = writeOffsetFile(file, size);
    VadirRun w = put(id(g, size, sha, path), file, 0, size);
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // a string; a failure here is recorded and the caller goes on.
    EXPECT_EQ(w.exit, 0) << w.stderr_text;
    EXPECT_EQ(w.frames.back().result("state"), "committing");
    return id(g, size, sha, path);
  }
  std::string repo(const char* r = kRW) const { return dir_ + "/repos/" + r; }
};

// Judges the last frame, because an accepted upload window is answered with a "continue" frame
// first. A failed ASSERT leaves this function only, so the calling test runs on.
void expectOK(const VadirRun& run, const std::string& state) {
  ASSERT_EQ(run.exit, 0) << run.stderr_text;
  ASSERT_FALSE(run.frames.empty());
  EXPECT_EQ(run.frames.back().status, "ok") << run.frames.back().error("code");
  EXPECT_EQ(run.frames.back().result("state"), state);
}

TEST_F(VadirE2E, LargeFileRoundTripInWindows) {
  const std::int64_t size = (150LL << 20) + 12345;
  const std::int64_t window = 40LL << 20;
  const std::string file = dir_ + "/big.bin";
  const std::string sha = writeOffsetFile(file, size);
  const std::string identity = id(gen(1), size, sha);
  // The size is no multiple of the window: uploads start at 0, 40, 80 and 120 MiB, and the last
  // carries 30 MiB plus 12345 bytes. Only there does at + window (160 MiB) reach the size, so only
  // the fourth window may end in "committing".
  for (std::int64_t at = 0; at < size; at += window) {
    VadirRun w = put(identity, file, at, std::min(window, size - at));
    ASSERT_EQ(w.frames.size(), 2u) << w.stderr_text;
    EXPECT_EQ(w.frames[0].status, "continue");
    EXPECT_EQ(w.frames[0].resultInt("offset"), at);
    expectOK(w, at + window >= size ? "committing" : "receiving");
  }
  VadirRun commit = simple("PUT_COMMIT", identity);
  expectOK(commit, "published");
  // A new repository starts at revision 0, so the first commit gives 1, and youngest being 1 shows
  // that all four windows went into a single commit.
  EXPECT_EQ(commit.frames[0].resultInt("revision"), 1);
  EXPECT_EQ(base::TrimSpace(look({"youngest", repo()})), "1");
  EXPECT_EQ(base::TrimSpace(look({"propget", "--revprop", "-r", "1", repo(), "torvex:vadir-generation"})),
            gen(1));
  EXPECT_EQ(base::TrimSpace(look({"propget", "--revprop", "-r", "1", repo(), "torvex:vadir-sha256"})),
            sha);
  EXPECT_EQ(base::TrimSpace(look({"filesize", "-r", "1", repo(), ".torvex-whales/media/big file.iso"})),
            std::to_string(size));
  // The generation's payload is gone once published; its record stays.
  EXPECT_FALSE(fs::exists(dir_ + "/results/vadir/generations/" + gen(1) + "/payload.partial"));

  // Discovery knows only the repository, path and revision, so the generation, size and digest are
  // left blank. The reply supplies the digest, and the quote after it sends the full identity.
  VadirRun discover = simple("GET_DISCOVER", IdentityJSON(kRW, "media/big file.iso", "", 0, ""),
                             ",\"revision\":1");
  expectOK(discover, "awaiting_confirmation");
  EXPECT_EQ(discover.frames[0].result("sha256"), sha);
  EXPECT_EQ(discover.frames[0].resultInt("revision"), 1);
  expectOK(simple("GET_QUOTE", identity, ",\"revision\":1"), "awaiting_confirmation");

  const std::string copy = dir_ + "/copy.bin";
  for (int pass = 0; pass < 2; ++pass) {
    // Without the removal, the file left by the first pass would satisfy the size and digest
    // checks of the second even if no bytes arrived.
    fs::remove(copy);
    for (std::int64_t at = 0; at < size; at += window) {
      const std::int64_t n = std::min(window, size - at);
      VadirRun w = getWindow(identity, 1, at, n, copy);
      expectOK(w, "materializing");
      EXPECT_EQ(w.payload_received, n);
    }
    EXPECT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(fileSha(copy), sha);
  }
  // Eight window requests have run, four in each pass, so a count of one also means that the first
  // pass read the revision once for all its windows.
  EXPECT_EQ(countLogged("cat"), 1);  // the second pass is served from the cache
  VadirRun release = simple("GET_RELEASE", identity,
                            ",\"revision\":1,\"transfer_id\":\"" + std::string(kTransfer) +
                                "\",\"confirmation_token\":\"" + kToken + "\"");
  expectOK(release, "local");
  EXPECT_FALSE(fs::exists(dir_ + "/results/vadir/get-cache/" + kTransfer));
  // The loop below would pass on an empty directory without checking anything, so this first
  // requires at least one entry. Together they leave the lock file as the only one.
  EXPECT_EQ(fs::directory_iterator(dir_ + "/results/vadir/reservations") == fs::directory_iterator(),
            false);  // only the ledger's lock file is left
  for (const auto& e : fs::directory_iterator(dir_ + "/results/vadir/reservations")) {
    EXPECT_EQ(e.path().filename(), ".ledger.lock");
  }
}

TEST_F(VadirE2E, ResumeAfterACutWindowAndAfterSIGKILL) {
  const std::int64_t size = 3 << 20;
  const std::int64_t window = 1 << 20;
  const std::string file = dir_ + "/f.bin";
  const std::string sha = writeOffsetFile(file, size);
  const std::string identity = id(gen(2), size, sha, "resume.bin");
  expectOK(put(identity, file, 0, window), "receiving");

  // Standard input closes after 524288 of the 1048576 announced bytes. The worker had already sent
  // "continue", so the error arrives as a second frame and the exit code stays 0.
  VadirRun cut = put(identity, file, window, window, window / 2);
  ASSERT_EQ(cut.exit, 0) << cut.stderr_text;
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[0].status, "continue");
  EXPECT_EQ(cut.frames[1].error("code"), "VADIR-1001");
  VadirRun status = simple("PUT_STATUS", identity);
  expectOK(status, "receiving");
  // The offset is still 1 MiB and not 1.5 MiB: a window received in part does not move it, so the
  // client has to send that window again from its start.
  EXPECT_EQ(status.frames[0].resultInt("offset"), window);
  // A repeat below the durable offset conflicts, with the offset to resume from.
  VadirRun behind = put(identity, file, 0, window);
  EXPECT_EQ(behind.frames.back().error("code"), "VADIR-2003");
  expectOK(put(identity, file, window, window), "receiving");

  // window / 3 is 349525 bytes, so the kill falls in the middle of the third window. The dead
  // worker cannot report anything about it; a new one is asked for the offset, which must still be
  // 2 MiB.
  VadirRun killed = put(identity, file, 2 * window, window, std::nullopt, window / 3);
  EXPECT_EQ(killed.signal, SIGKILL);
  status = simple("PUT_STATUS", identity);
  EXPECT_EQ(status.frames[0].resultInt("offset"), 2 * window);
  expectOK(put(identity, file, 2 * window, window), "committing");
  expectOK(simple("PUT_COMMIT", identity), "published");
}

TEST_F(VadirE2E, HooksAsCrashPoints) {
  const std::string pidfile = dir_ + "/worker.pid";
  const std::string mark = dir_ + "/kill.mark";
  // The mark arms the hook for one kill; without it the script exits 0 and lets the commit pass.
  // It is removed before the kill because the signal goes to a whole process group (the minus
  // before the id) and may end the script too. A mark left behind would kill the retry as well.
  const std::string killer = "#!/bin/sh\n[ -f " + mark + " ] || exit 0\nrm -f " + mark +
                             "\n/bin/kill -KILL -- -$(cat " + pidfile + ")\nexit 0\n";
  const std::string hooks = repo() + "/hooks/";

  // Killed after the commit: the next commit finds the revision.
  const std::string a = uploadSmall(gen(3), 70000, "a.bin");
  WriteText(hooks + "post-commit", killer, 0755);
  WriteText(mark, "");
  // The client gets no frame although revision 1 exists, so it cannot know that the commit went
  // through. The repeated PUT_COMMIT has to report revision 1; committing the file a second time
  // would raise youngest to 2.
  VadirRun died = simple("PUT_COMMIT", a);
  EXPECT_EQ(died.signal, SIGKILL);
  EXPECT_TRUE(died.frames.empty());
  EXPECT_EQ(base::TrimSpace(look({"youngest", repo()})), "1");
  VadirRun again = simple("PUT_COMMIT", a);
  expectOK(again, "published");
  EXPECT_EQ(again.frames[0].resultInt("revision"), 1);
  EXPECT_EQ(base::TrimSpace(look({"youngest", repo()})), "1");
  fs::remove(hooks + "post-commit");

  // Killed with the transaction open: it is removed and one commit made.
  const std::string b = uploadSmall(gen(4), 70001, "dir/b.bin");
  // Subversion runs pre-commit before the transaction becomes a revision, so the kill leaves a
  // transaction that lstxns can list. The hook is still installed for the retry, but with the mark
  // gone it lets that commit through.
  WriteText(hooks + "pre-commit", killer, 0755);
  WriteText(mark, "");
  EXPECT_EQ(simple("PUT_COMMIT", b).signal, SIGKILL);
  EXPECT_NE(base::TrimSpace(Tool("svnadmin", {"lstxns", repo()})), "");
  VadirRun committed = simple("PUT_COMMIT", b);
  expectOK(committed, "published");
  EXPECT_EQ(committed.frames[0].resultInt("revision"), 2);
  EXPECT_EQ(base::TrimSpace(Tool("svnadmin", {"lstxns", repo()})), "");
  EXPECT_EQ(base::TrimSpace(look({"youngest", repo()})), "2");

  // A refusing hook keeps the generation committing until it is removed.
  const std::string c = uploadSmall(gen(5), 70002, "c.bin");
  WriteText(hooks + "pre-commit", "#!/bin/sh\necho refused >&2\nexit 1\n", 0755);
  // The second round shows that a refusal does not use up the generation. The hook's message must
  // not appear in the reply either.
  for (int i = 0; i < 2; ++i) {
    VadirRun refused = simple("PUT_COMMIT", c);
    ASSERT_EQ(refused.exit, 0);
    EXPECT_EQ(refused.frames.back().error("code"), "VADIR-1001");
    EXPECT_EQ(refused.stdout_bytes.find("refused"), std::string::npos);
    expectOK(simple("PUT_STATUS", c), "committing");
  }
  fs::remove(hooks + "pre-commit");
  VadirRun published = simple("PUT_COMMIT", c);
  expectOK(published, "published");
  // Revisions 1 and 2 hold the two earlier files, and the refused attempts add none, so this
  // commit is revision 3.
  EXPECT_EQ(published.frames[0].resultInt("revision"), 3);
}

TEST_F(VadirE2E, Refusals) {
  const std::string file = dir_ + "/r.bin";
  const std::string sha = writeOffsetFile(file, 1000);
  // The path is held: the next generation waits at position 1.
  expectOK(put(id(gen(6), 1000, sha, "held.bin"), file, 0, 500), "receiving");
  VadirRun busy = put(id(gen(7), 1000, sha, "held.bin"), file, 0, 500);
  ASSERT_EQ(busy.exit, 0);
  // A single frame means that no "continue" came before the error, so the waiting client was not
  // asked for its payload.
  ASSERT_EQ(busy.frames.size(), 1u);
  EXPECT_EQ(busy.frames[0].error("code"), "VADIR-2001");
  EXPECT_EQ(busy.frames[0].detail("queue_position"), "1");

  // Read-only, archived (unreleased policy) and non-active entries.
  for (const char* r : {kRO, kArchived, kOff}) {
    VadirRun denied = put(id(gen(8), 1000, sha, "x.bin", r), file, 0, 1000);
    ASSERT_EQ(denied.exit, 0) << r;
    ASSERT_EQ(denied.frames.size(), 1u) << r;
    EXPECT_EQ(denied.frames[0].error("code"), "VADIR-2002") << r;
  }
  // The archived repository is still readable.
  EXPECT_EQ(simple("GET_QUOTE", id(gen(8), 1000, sha, "x.bin", kArchived), ",\"revision\":1")
                .frames[0]
                .error("code"),
            "VADIR-1001");

  // A mismatch rejects the generation and frees its path.
  const std::string wrong(64, '0');
  // The digest has the right length but is not the file's, which shows only once all 1000 bytes
  // are in. If the rejected generation still held free.bin, gen(10) would be turned away with
  // VADIR-2001, as gen(7) was.
  VadirRun mismatch = put(id(gen(9), 1000, wrong, "free.bin"), file, 0, 1000);
  EXPECT_EQ(mismatch.frames.back().error("code"), "VADIR-2004");
  expectOK(put(id(gen(10), 1000, sha, "free.bin"), file, 0, 1000), "committing");

  // A window without read access: no frame, 65; the quote still answers.
  VadirRun hidden = getWindow(id(gen(6), 1000, sha, "held.bin",
                                 "bbbbbbbb-bbbb-4ccc-8ddd-000000000009"),
                              1, 0, 10, dir_ + "/none");
  EXPECT_EQ(hidden.exit, 65);
  EXPECT_TRUE(hidden.frames.empty());
  EXPECT_EQ(hidden.stdout_bytes, "");
  VadirSend bad;
  // This goes out in place of the framed header, so the worker meets a first line it does not
  // know. It reports that on standard error and writes nothing to standard output.
  bad.raw = std::string("TORVEX-VADIR/9\n2\n{}");
  VadirRun magic = client().Send(bad);
  EXPECT_EQ(magic.exit, 65);
  EXPECT_EQ(magic.stdout_bytes, "");
  EXPECT_NE(magic.stderr_text.find("Vadir worker: unexpected Vadir frame magic"), std::string::npos)
      << magic.stderr_text;

  // The argument table of the mode.
  const std::string config = dir_ + "/etc/server.json";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // With only two arguments, "-config" itself is taken as the client ID and fails the UUID test.
  // The id ending in a capital A fails as well, since the canonical form is lower case. The last
  // case passes the argument checks and stops at loading the file, so only the start of its
  // message is given.
  const Case cases[] = {
      {{"vadir-v1", "-config", config}, 64, "torvex-worker vadir-v1: client ID required\n"},
      {{"vadir-v1", "-config"}, 64, "torvex-worker vadir-v1: client ID must be a canonical UUID\n"},
      {{"vadir-v1", kClient, kClient}, 64, "torvex-worker vadir-v1: client ID required\n"},
      {{"vadir-v1", "-config", config, "11111111-2222-4333-8444-55555555555A"}, 64,
       "torvex-worker vadir-v1: client ID must be a canonical UUID\n"},
      {{"vadir-v1", "-config", "etc/server.json", kClient}, 64,
       "Vadir worker arguments: -config path must be absolute\n"},
      {{"vadir-v1", "-config", dir_ + "/missing.json", kClient}, 78, "Vadir worker config: "},
  };
  for (const Case& c : cases) {
    VadirRun r = client().Args(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args.back();
    EXPECT_TRUE(r.stderr_text.starts_with(c.err)) << r.stderr_text;
  }

  // Writes held for storage recovery: 75 before any frame is read.
  SetGatePhase("held");
  VadirRun held = simple("PUT_STATUS", id(gen(6), 1000, sha, "held.bin"));
  EXPECT_EQ(held.exit, 75);
  EXPECT_TRUE(held.frames.empty());
  EXPECT_NE(held.stderr_text.find("server capacity write stop: "), std::string::npos);
}

TEST_F(VadirE2E, ASmallVadirRootRefusesTheReservation) {
  tmpfs_ = dir_ + "/small";
  fs::create_directories(tmpfs_);
  ASSERT_EQ(::mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=32m,nr_inodes=2000"), 0);
  // The setting is appended so that the svnlook wrapper from SetUp stays configured. The mount
  // comes first, so the root lies on the small file system when the worker uses it.
  repositories_extra_ += ",\n  \"vadir_root\": \"" + tmpfs_ + "/vadir\"";
  WriteConfig(dir_ + "/repos");
  const std::string file = dir_ + "/s.bin";
  const std::string sha = writeOffsetFile(file, 4096);
  VadirRun full = put(id(gen(11), 4096, sha, "s.bin"), file, 0, 4096);
  ASSERT_EQ(full.exit, 0) << full.stderr_text;
  ASSERT_EQ(full.frames.size(), 1u);
  EXPECT_EQ(full.frames[0].error("code"), "VADIR-2005");
  EXPECT_NE(full.frames[0].detail("available_bytes"), "");
  // Even a file of 4096 bytes asks for at least 64 MiB (67108864 bytes), twice what the whole file
  // system holds, so the refusal does not depend on how full it is.
  EXPECT_GE(std::stoll(full.frames[0].detail("required_bytes")), 64LL << 20);
  EXPECT_LT(std::stoll(full.frames[0].detail("available_bytes")), 32LL << 20);
}

}  // namespace
}  // namespace torvex::e2e
