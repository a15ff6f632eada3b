/*
 * Runs the whole program in-process through runRecoveryEntry, against real files in a temporary
 * directory. The fixture writes a configuration, two archives, their manifest and a bound key;
 * Entry then supplies the input, the environment and the clock, and collects the status and both
 * outputs. Most cases change one thing, such as the arguments, the time or a file on disk, and
 * check that a refusal sends nothing to the output. The sandbox test also swaps the global
 * `sandboxApply` hook and has to put it back.
 */
#include "internal/servertool/recovery_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "internal/servertool/profile.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "internal/servertool/server_file_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "pkg/serverconfig/testing.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOp = "11111111-2222-4333-8444-555555555555";
// Well formed, but no manifest is stored under it, so it tests an unknown operation as opposed to
// a malformed id.
constexpr const char* kOtherOp = "11111111-2222-4333-8444-666666666666";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRepo = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRealmRepo = "cccccccc-bbbb-4ccc-8ddd-ffffffffffff";
constexpr const char* kCommand = "torvex recovery-v1";

// Times are offsets in seconds from a fixed base. The fixture is created at 0, downloads end at
// 100 and the grace ends at 200, so the default 50 of Entry lies inside the window.
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// The status starts at -1, which is none of the expected exit statuses.
struct EntryRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Holds one recoverable operation with two archives, one for each way the program derives an
// archive's deletion id. SetUp can run again on the same object after TearDown, which one of the
// tests relies on.
class RecoveryEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("recovery-entry-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    results_ = dir_ + "/results";
    archives_ = results_ + "/deleted-repositories";
    fs::create_directories(archives_);
    // An empty archive root makes the program fall back to `deleted-repositories` below the
    // results, which is where `archives_` points.
    WriteConfig("");
    // A repository deleted under the operation itself, and one deleted by
    // a realm removal under the derived id.
    manifest_ = repoworker::RecoveryManifest{.schema = std::string(repoworker::kRecoveryManifestSchema),
                                             .operation_id = kOp,
                                             .realm_id = kRealm,
                                             .archives = {},
                                             .download_until = T(100),
                                             .admin_grace_until = T(200),
                                             .created_at = T(0)};
    manifest_.archives.push_back(Archive(kRepo, kOp, "SVN-fs-dump-format-version: 2\n\none\n"));
    // 300000 bytes exceed the program's copy buffer of 262144, so sending this archive takes more
    // than one read.
    manifest_.archives.push_back(
        Archive(kRealmRepo, realmRemovalDeletionID(kOp, kRealmRepo), std::string(300000, 'x')));
    ASSERT_FALSE(repoworker::RecoveryManifestStore{results_ + "/recovery-manifests"}.Save(manifest_));
    // The counter gives each SetUp a new key name, k1 then k2, because `keys_` outlives TearDown
    // and still holds the earlier files.
    key_ = sshkey::testing::ReadText(keys_.Generate("k" + std::to_string(++generated_), "ed25519", "") + ".pub");
    // Binding uses the manifest just saved, so the key leads to `kOp` and shares its download
    // window.
    ASSERT_TRUE(repoworker::RecoveryKeyStore{results_ + "/recovery-keys"}.Bind(key_, manifest_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces server.json. An empty `results` means the fixture's own root, and "-" stands for a
  // configuration with no results root, since the empty string is already taken.
  void WriteConfig(const std::string& archive_root, const std::string& results = "") {
    activation::Config a;
    a.Root = dir_ + "/act";
    a.ServiceWorkingCopy = dir_ + "/act/service-wc";
    serverconfig::File f = testing::FixtureServerFile(dir_, a);
    f.Repositories.ResultsRoot = results.empty() ? results_ : results;
    if (results == "-") f.Repositories.ResultsRoot.clear();
    f.Repositories.DeletionArchiveRoot = archive_root;
    base::Result<std::string> text = base::json::EncodeIndented(f);
    ASSERT_TRUE(text);
    serverconfig::testing::WriteFile(dir_ + "/server.json", *text + "\n", 0644);
  }

  // A deletion archive with its metadata; the manifest entry for it.
  repoworker::RecoveryArchive Archive(const std::string& repo, const std::string& deletion,
                                      const std::string& dump) {
    // The dump and its metadata share this base name, made of the repository id and the deletion
    // id. For the second archive the deletion id is the derived one, so opening it under `kOp`
    // fails first.
    const std::string base = archives_ + "/" + repo + "-" + deletion;
    serverconfig::testing::WriteFile(base + ".svndump", dump, 0600);
    const repoworker::DeletionArchiveMeta meta{.schema = std::string(repoworker::kDeletedRepositorySchema),
                                               .operation_id = deletion,
                                               .repo_id = repo,
                                               .dump_file = repo + "-" + deletion + ".svndump",
                                               .sha256 = base::Sha256Hex(dump),
                                               .created_at = T(0),
                                               .recovery_download_until = T(100),
                                               .delete_after = T(200)};
    EXPECT_FALSE(repoworker::atomicJSON(base + ".json", meta));
    // The digest and size are taken from the same bytes that were written, so the manifest entry
    // matches until a test alters the file.
    return {repoworker::recoveryArchiveID(repo, deletion), repo, meta.sha256,
            static_cast<std::int64_t>(dump.size())};
  }

  // The defaults describe an accepted call: the right client command at a time inside the window.
  // A test passes only what it wants to differ.
  EntryRun Entry(const std::vector<std::string>& args, const std::string& input = "",
            const std::string& command = kCommand, base::Time now = T(50)) {
    base::Result<base::Pipe> pipe = base::MakePipe();
    EXPECT_TRUE(pipe);
    // The whole input is written before anything reads it, so it has to fit in the pipe's buffer;
    // the longest used here is 1025 bytes. Closing the write end then gives the program an end of
    // input, which requests without a line feed need.
    EXPECT_FALSE(base::WriteAll(pipe->write.get(), input));
    (void)pipe->write.close();
    const std::string out_path = dir_ + "/out";
    // Output goes to a file because nothing drains it while the program runs; 300000 bytes could
    // block a pipe. O_TRUNC clears what an earlier Entry in the same test left behind.
    base::Result<base::Fd> out = base::OpenFile(out_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(out);
    std::ostringstream err;
    recoveryEntryIO io;
    io.in = pipe->read.get();
    io.out = out->get();
    io.err = &err;
    // Other names read as empty, so the environment of the test process has no influence.
    io.env = [command](const std::string& name) {
      return name == "SSH_ORIGINAL_COMMAND" ? command : std::string();
    };
    io.now = [now] { return now; };
    EntryRun run;
    run.status = runRecoveryEntry(dir_ + "/server.json", args, io);
    run.out = serverconfig::testing::ReadFile(out_path);
    run.err = err.str();
    return run;
  }

  std::string dir_, results_, archives_, key_;
  repoworker::RecoveryManifest manifest_;
  sshkey::testing::KeyDir keys_;
  int generated_ = 0;
};

TEST_F(RecoveryEntryTest, ArgumentsAndCommand) {
  const std::string a = manifest_.archives[0].archive_id;
  struct Case {
    std::vector<std::string> args;
    std::string command;
    int status;
    std::string err;
  };
  // A wrong argument count gives 64 for `authorize` but 69 with a message for `serve`, which
  // checks its count together with the client command. A malformed id is refused silently, an
  // unknown one with the manifest diagnostic.
  const std::vector<Case> cases = {
      {{}, kCommand, 64, ""},
      {{"list"}, kCommand, 64, ""},
      {{"authorize", "ssh-ed25519"}, kCommand, 64, ""},
      {{"authorize", "a", "b", "c"}, kCommand, 64, ""},
      {{"serve"}, kCommand, 69, "torvex-recovery-entry: rejected command\n"},
      {{"serve", kOp, "x"}, kCommand, 69, "torvex-recovery-entry: rejected command\n"},
      {{"serve", kOp}, "torvex recovery-v1 list", 69, "torvex-recovery-entry: rejected command\n"},
      {{"serve", kOp}, "", 69, "torvex-recovery-entry: rejected command\n"},
      {{"serve", "not-a-uuid"}, kCommand, 69, ""},
      {{"serve", kOtherOp}, kCommand, 69, "torvex recovery manifest: "},
  };
  for (const Case& c : cases) {
    // The input is a valid list request in all cases, so a refusal can't come from the request
    // itself.
    EntryRun run = Entry(c.args, "list " + std::string(kOp) + "\n", c.command);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Compares only the beginning, because the manifest diagnostic goes on with the store's own
    // error text.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    // An empty prefix matches any text, so silence needs a check of its own.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST_F(RecoveryEntryTest, AuthorizePrintsTheForcedCommandOnlyForALiveKey) {
  const std::string type = key_.substr(0, key_.find(' '));
  // The key file's text can end in a line feed or a space, which would otherwise become part of
  // the argument and of the expected line.
  std::string blob = key_.substr(key_.find(' ') + 1);
  while (!blob.empty() && (blob.back() == '\n' || blob.back() == ' ')) blob.pop_back();
  EntryRun run = Entry({"authorize", type, blob});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "restrict,command=\"/usr/local/libexec/torvex/torvex-recovery-entry serve " +
                         std::string(kOp) + "\" ssh-ed25519 " + blob + "\n");
  EXPECT_EQ(run.err, "");
  // The first case has the right key at the first moment outside the window; the other two are
  // inside it but their text differs from the bound key. All three must look the same from
  // outside: status 69 and no output.
  for (const auto& [args, now] : std::vector<std::pair<std::vector<std::string>, base::Time>>{
           {{"authorize", type, blob}, T(100)},                // the window has closed
           {{"authorize", type, blob + " me@host"}, T(50)},    // a comment in the key
           {{"authorize", "ssh-rsa", blob}, T(50)},            // another type
       }) {
    EntryRun refused = Entry(args, "", kCommand, now);
    EXPECT_EQ(refused.status, 69);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "");
  }
  // A missing key directory must not show either: the answer is the same as for an unknown key.
  fs::remove_all(results_ + "/recovery-keys");
  EntryRun unlistable = Entry({"authorize", type, blob});
  EXPECT_EQ(unlistable.status, 69);
  EXPECT_EQ(unlistable.out + unlistable.err, "");
}

TEST_F(RecoveryEntryTest, ListAndGet) {
  // The blanks around the request check that it is trimmed before it is split.
  EntryRun list = Entry({"serve", kOp}, "  list " + std::string(kOp) + "  \n");
  EXPECT_EQ(list.status, 0) << list.err;
  // The manifest is encoded the same way as in the program, so the comparison covers the exact
  // bytes and not just the fields.
  base::Result<std::string> want = base::json::EncodeCompact(manifest_, base::json::Html::kKeep);
  ASSERT_TRUE(want);
  EXPECT_EQ(list.out, *want + "\n");
  EXPECT_EQ(list.err, "");

  // Sent without a line feed, so it is the end of input that completes the request.
  EntryRun get = Entry({"serve", kOp}, "get " + std::string(kOp) + " " + manifest_.archives[0].archive_id);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "SVN-fs-dump-format-version: 2\n\none\n");
  // The realm removal's repository, through the derived deletion id.
  EntryRun derived = Entry({"serve", kOp}, "get " + std::string(kOp) + " " + manifest_.archives[1].archive_id + "\n");
  EXPECT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out.size(), 300000u);
  // The digest shows that the pieces were joined in order and unchanged, which the size alone
  // would not.
  EXPECT_EQ(base::Sha256Hex(derived.out), manifest_.archives[1].sha256);
}

TEST_F(RecoveryEntryTest, RefusedRequests) {
  const std::string op = kOp;
  const std::string a = manifest_.archives[0].archive_id;
  struct Case {
    std::string input;
    base::Time now;
    int status;
    std::string err;
  };
  // Requests that can't be read give 65, and readable ones that are refused give 69. The padded
  // line has 5 + 36 + 983 + 1 = 1025 bytes, one too many. The `get` at T(100) names an existing
  // archive, so only the time refuses it; the last case uses a well-formed id that is not in the
  // manifest.
  const std::vector<Case> cases = {
      {"", T(50), 65, "torvex recovery request: request is empty\n"},
      {" \n", T(50), 65, "torvex recovery request: request is empty\n"},
      {std::string(1025, 'l'), T(50), 65, "torvex recovery request: request is too long\n"},
      {"list " + op + std::string(1025 - 6 - op.size(), ' ') + "\n", T(50), 65,
       "torvex recovery request: request is too long\n"},
      {"list " + std::string(kOtherOp), T(50), 69, "torvex recovery: rejected request\n"},
      {"list " + op + " x", T(50), 69, "torvex recovery: rejected request\n"},
      {"list", T(50), 69, "torvex recovery: rejected request\n"},
      {"get " + std::string(kOtherOp) + " " + a, T(50), 69, "torvex recovery: rejected request\n"},
      {"put " + op + " " + a, T(50), 69, "torvex recovery: rejected request\n"},
      {"get " + op + " " + a, T(100), 69, "torvex recovery: download expired\n"},
      {"get " + op + " " + std::string(kRealm), T(50), 69, "torvex recovery: archive not found\n"},
  };
  for (const Case& c : cases) {
    EntryRun run = Entry({"serve", kOp}, c.input, kCommand, c.now);
    EXPECT_EQ(run.status, c.status) << c.input.substr(0, 80);
    EXPECT_EQ(run.err, c.err) << c.input.substr(0, 80);
    EXPECT_EQ(run.out, "");
  }
  // The longest line that is accepted: 1024 bytes with its line feed.
  const std::string padded = "list " + op + std::string(1024 - 6 - op.size(), ' ') + "\n";
  // Confirms the arithmetic: 5 bytes of "list ", 36 of the id, 982 blanks and the line feed make
  // 1024.
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(Entry({"serve", kOp}, padded).status, 0);
}

TEST_F(RecoveryEntryTest, AChangedDumpIsNotSent) {
  // The fault of the first attempt is followed by the derived id's, whose
  // archive does not exist: that second error is the one reported.
  const std::string kNoMatch =
      "torvex recovery archive: recovery archive no longer matches its manifest\n";
  // Builds the path at each call, because SetUp gives `archives_` a new directory for every case
  // after this table is made.
  auto dump = [this] { return archives_ + "/" + std::string(kRepo) + "-" + kOp + ".svndump"; };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string err;
  };
  // In the first case the size still agrees, so only the content gives the change away. In the
  // second the link leads to the original bytes and is refused all the same. In the third the dump
  // is untouched and only its metadata is missing.
  const std::vector<Case> cases = {
      {"same size, other bytes",
       [&] { serverconfig::testing::WriteFile(dump(), "SVN-fs-dump-format-version: 2\n\ntwo\n", 0600); },
       kNoMatch},
      {"replaced by a link",
       [&] {
         fs::rename(dump(), dump() + ".real");
         fs::create_symlink(dump() + ".real", dump());
       },
       kNoMatch},
      {"metadata gone",
       [&] { fs::remove(archives_ + "/" + std::string(kRepo) + "-" + kOp + ".json"); },
       kNoMatch},
  };
  for (const Case& c : cases) {
    // Each change damages the archive, so every case starts from a new fixture. TearDown comes
    // first because SetUp overwrites `dir_`, and the old directory would then never be removed.
    TearDown();
    SetUp();
    c.change();
    EntryRun run = Entry({"serve", kOp}, "get " + std::string(kOp) + " " + manifest_.archives[0].archive_id);
    EXPECT_EQ(run.status, 65) << c.name;
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.name << ": " << run.err;
    // An empty output shows that the mismatch is found before the first byte is sent.
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST_F(RecoveryEntryTest, ConfigurationFaults) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  // The first, second and last cases fail while the configuration is loaded. A missing results
  // root passes the loader and is caught by the program's own check of the roots, hence the
  // different message.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(dir_ + "/server.json"); }, "torvex-recovery-entry config: "},
      {"writable by others",
       [&] { ASSERT_EQ(::chmod((dir_ + "/server.json").c_str(), 0666), 0); },
       "torvex-recovery-entry config: "},
      {"no results root", [&] { WriteConfig("", "-"); },
       "torvex-recovery-entry: repository recovery configuration is incomplete\n"},
      {"relative archive root", [&] { WriteConfig("archives"); }, "torvex-recovery-entry config: "},
  };
  for (const Case& c : cases) {
    c.make();
    EntryRun run = Entry({"serve", kOp}, "list " + std::string(kOp));
    EXPECT_EQ(run.status, 78) << c.name;
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "");
    // Puts a usable configuration back so that the next case starts with only its own fault.
    WriteConfig("");
  }
}

TEST_F(RecoveryEntryTest, ProfileNamesTheArchiveRootOnlyOutsideTheResults) {
  std::vector<obsandbox::Profile> applied;
  auto saved = sandboxApply;
  // Records the profile and still applies it, so the runs below continue as they would without the
  // hook.
  sandboxApply = [&](const obsandbox::Profile& p) {
    applied.push_back(p);
    return obsandbox::Apply(p);
  };
  EXPECT_EQ(Entry({"serve", kOp}, "list " + std::string(kOp)).status, 0);
  // This root lies beside the results directory and not below it, so the next profile needs a
  // third path.
  WriteConfig(dir_ + "/elsewhere");
  // The key is unknown, but the profile is applied before the lookup, so a refused call is enough
  // to record it.
  EXPECT_EQ(Entry({"authorize", "ssh-ed25519", "AAAA"}).status, 69);
  // Restored before the ASSERT below, which returns on failure; the hook refers to the local
  // `applied` and must not outlive it.
  sandboxApply = saved;
  ASSERT_EQ(applied.size(), 2u);
  // The archive root is left to its default below the results here, so two paths are enough.
  EXPECT_EQ(applied[0], (obsandbox::Profile{"torvex-recovery-entry/serve", "stdio rpath",
                                            {{"server-config", dir_ + "/server.json", "r"},
                                             {"recovery-state", results_, "r"}}}));
  EXPECT_EQ(applied[1], (obsandbox::Profile{"torvex-recovery-entry/authorize", "stdio rpath",
                                            {{"server-config", dir_ + "/server.json", "r"},
                                             {"recovery-state", results_, "r"},
                                             {"recovery-archives", dir_ + "/elsewhere", "r"}}}));
}

}  // namespace
}  // namespace torvex::servertool
