/*
 * Exercises readOnlyRepositoryConfig() on bare strings and then RepositoryPolicy on a temporary
 * tree of repositories. Hold() turns write access into read access in conf/svnserve.conf and
 * records the original in a journal entry named after the repository; Restore() puts the original
 * back and removes the entry. The fixture builds a new RepositoryPolicy for each call, so what one
 * call tells the next passes through the files alone. The tests therefore stage a crash, an edit
 * or damage by rewriting files between calls.
 */
#include "internal/storagewatch/repository_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/files.hpp"

namespace torvex::storagewatch {
namespace {

namespace fs = std::filesystem;

// The two ids differ in their last digit, so kA sorts before kB; StopsAtAnAdministratorsChange
// counts on kA being restored before the failure at kB.
const std::string kA = "0a5d2c1e-0000-4000-8000-00000000000a";
const std::string kB = "0a5d2c1e-0000-4000-8000-00000000000b";
// Lines end in CRLF, and a commented auth-access line and a second section surround the real
// setting, so an edit that touched more than the one value would show in the comparison with
// kHeldWritable.
const std::string kWritable =
    "### This file controls access\r\n[general]\r\nanon-access = none\r\nauth-access = write\r\n"
    "# auth-access = none\r\nrealm = x\r\n[sasl]\r\nuse-sasl = false\r\n";
const std::string kHeldWritable =
    "### This file controls access\r\n[general]\r\nanon-access = none\r\nauth-access = read\r\n"
    "# auth-access = none\r\nrealm = x\r\n[sasl]\r\nuse-sasl = false\r\n";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removing the old file first gives the new one its own inode and replaces a link instead of
// writing through it. The chmod is needed because the umask may clear bits at creation.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ReadOnlyRepositoryConfig, RewritesOnlyTheGeneralAccessLine) {
  // With both pointers null the input must come back unchanged. The second row shows the rewritten
  // form: blanks around key and value collapse to "auth-access = read", while "x=1" keeps its
  // missing final line feed. Keys in comments or other sections do not count, and the value is
  // matched with its case.
  const struct {
    const char* in;
    const char* out;  // nullptr: unchanged
    const char* error;
  } cases[] = {
      {"[general]\nauth-access=write\n", "[general]\nauth-access = read\n", nullptr},
      {"[general]\n   auth-access   =   write   \nx=1", "[general]\nauth-access = read\nx=1",
       nullptr},
      {"[general]\r\nauth-access = write\r\n", "[general]\r\nauth-access = read\r\n", nullptr},
      {"[general]\nauth-access = write", "[general]\nauth-access = read", nullptr},
      {"[general]\n# auth-access = write\n; auth-access = none\nauth-access = read\n", nullptr,
       nullptr},
      {"[general]\nauth-access = none\n", nullptr, nullptr},
      {"[sasl]\nauth-access = write\n", nullptr, "explicit SVN general/auth-access required"},
      {"anon-access = none\n", nullptr, "explicit SVN general/auth-access required"},
      {"", nullptr, "explicit SVN general/auth-access required"},
      {"[general] x\nauth-access = write\n", nullptr, "explicit SVN general/auth-access required"},
      {"[general]\nauth-access = Write\n", nullptr, "unrecognized SVN auth-access"},
      {"[general]\nauth-access = write\n[general]\n", nullptr, "duplicate SVN general section"},
      {"[general]\nauth-access = read\nauth-access = write\n", nullptr,
       "duplicate SVN auth-access"},
      {"[general]\n[sasl]\nauth-access = write\n[general]\n", nullptr,
       "duplicate SVN general section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<readOnlyRewrite> got = readOnlyRepositoryConfig(c.in);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The content is filled in both cases; when nothing changed it is the input itself, byte for
    // byte.
    EXPECT_EQ(got->changed, c.out != nullptr);
    EXPECT_EQ(got->content, c.out ? c.out : c.in);
  }
}

class RepositoryPolicyTest : public ::testing::Test {
 public:
  // The journal directory itself is not created, just its parent act/, so Hold() has to make it
  // and Restore() can be tried without it.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("repo-policy-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    fs::create_directories(root());
    fs::create_directories(dir_ + "/act");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string root() const { return dir_ + "/repos"; }
  std::string journal() const { return dir_ + "/act/capacity-repositories"; }
  std::string conf(const std::string& id) const { return root() + "/" + id + "/conf/svnserve.conf"; }
  std::string entry(const std::string& id) const { return journal() + "/" + id + ".json"; }
  RepositoryPolicy policy() const { return {root(), journal()}; }

  std::string dir_;
};

TEST_F(RepositoryPolicyTest, HoldThenRestoreGivesBackEveryByteAndMode) {
  WriteText(conf(kA), kWritable, 0640);
  const std::string read_only = "[general]\nauth-access = read\n";
  WriteText(conf(kB), read_only, 0600);
  // Names that are not canonical repository ids are passed over.
  for (const std::string& other : {std::string("lost+found"), std::string(".staging-x"),
                                   std::string("0A5D2C1E-0000-4000-8000-00000000000C")}) {
    WriteText(root() + "/" + other + "/conf/svnserve.conf", "[general]\nauth-access = write\n");
  }

  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(policy().Hold());
  EXPECT_EQ(ReadText(conf(kA)), kHeldWritable);
  EXPECT_EQ(ModeOf(conf(kA)), 0640u);
  EXPECT_EQ(ReadText(conf(kB)), read_only);
  // kB was read-only before the hold, so there is nothing to undo and no entry.
  EXPECT_FALSE(fs::exists(entry(kB)));
  EXPECT_EQ(ModeOf(journal()), 0700u);
  EXPECT_EQ(ModeOf(entry(kA)), 0600u);
  const std::string journal_text = ReadText(entry(kA));
  EXPECT_TRUE(journal_text.starts_with(R"({"schema":"torvex.capacity-repository-policy/v1","repo_id":")"));
  // The mode is stored as a decimal number: 6 * 64 + 4 * 8 = 416.
  EXPECT_TRUE(journal_text.ends_with(R"(,"mode":416})"));  // 0640, no line feed
  // The entry must give back the original byte for byte, since the file on disk now holds the
  // rewrite.
  base::Result<repositoryPolicyRecord> stored = policy().record(kA);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(std::string(stored->original.begin(), stored->original.end()), kWritable);

  // A second hold finds everything held and writes nothing.
  struct stat before {};
  // Putting a new file in place of the old one would give the path another inode, so equal inode
  // numbers show that the second hold did not replace it.
  ASSERT_EQ(::stat(conf(kA).c_str(), &before), 0);
  ASSERT_FALSE(policy().Hold());
  struct stat after {};
  ASSERT_EQ(::stat(conf(kA).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  ASSERT_FALSE(policy().Restore());
  EXPECT_EQ(ReadText(conf(kA)), kWritable);
  EXPECT_EQ(ModeOf(conf(kA)), 0640u);
  EXPECT_EQ(ReadText(conf(kB)), read_only);
  // The entries are gone but the directory stays; is_empty() would throw on a missing path.
  EXPECT_TRUE(fs::is_empty(journal()));
  EXPECT_EQ(ReadText(root() + "/lost+found/conf/svnserve.conf"), "[general]\nauth-access = write\n");
}

TEST_F(RepositoryPolicyTest, RestoreWithoutJournalDirectorySucceeds) {
  WriteText(conf(kA), kWritable);
  ASSERT_FALSE(policy().Restore());
  EXPECT_EQ(ReadText(conf(kA)), kWritable);
}

// A crash may stop either call after the journal entry was written and
// before the file was replaced; both calls finish from there.
TEST_F(RepositoryPolicyTest, ResumesFromAJournalledButUnchangedFile) {
  WriteText(conf(kA), kWritable, 0640);
  WriteText(conf(kB), kWritable, 0640);
  ASSERT_FALSE(policy().Hold());
  // kB back to "journalled, not yet rewritten".
  WriteText(conf(kB), kWritable, 0640);

  // kA is already held and kB still has the bytes recorded as its original; the hold has to accept
  // both states in one run.
  ASSERT_FALSE(policy().Hold());
  EXPECT_EQ(ReadText(conf(kB)), kHeldWritable);

  // The same halfway state, now met by Restore(): kB already has its original content, so what
  // remains is to drop its entry.
  WriteText(conf(kB), kWritable, 0640);
  ASSERT_FALSE(policy().Restore());
  EXPECT_EQ(ReadText(conf(kA)), kWritable);
  EXPECT_EQ(ReadText(conf(kB)), kWritable);
  EXPECT_FALSE(fs::exists(entry(kA)));
  EXPECT_FALSE(fs::exists(entry(kB)));
}

TEST_F(RepositoryPolicyTest, StopsAtAnAdministratorsChange) {
  WriteText(conf(kA), kWritable, 0640);
  WriteText(conf(kB), kWritable, 0640);
  ASSERT_FALSE(policy().Hold());

  // Content changed while held: never overwritten, the entry stays; the
  // repositories before it are restored, those after it untouched.
  const std::string edited = "[general]\nauth-access = write\nrealm = mine\n";
  WriteText(conf(kB), edited, 0640);
  EXPECT_EQ(policy().Restore().text(), "repository policy changed; administrator action required");
  EXPECT_EQ(ReadText(conf(kA)), kWritable);
  EXPECT_FALSE(fs::exists(entry(kA)));
  EXPECT_EQ(ReadText(conf(kB)), edited);
  EXPECT_TRUE(fs::exists(entry(kB)));

  // The hold meets the same file as neither its original nor its rewrite.
  EXPECT_EQ(policy().Hold().text(),
            "repository " + kB + " configuration changed during capacity stop");

  // Permission bits changed: refused both ways.
  WriteText(conf(kB), kHeldWritable, 0644);
  // kB has the held text again and its entry still records 0640, so the mode 0644 alone causes
  // both refusals.
  EXPECT_EQ(policy().Restore().text(),
            "repository policy mode changed; administrator action required");
  EXPECT_EQ(policy().Hold().text(),
            "repository policy mode changed; administrator action required");
  EXPECT_EQ(ReadText(conf(kB)), kHeldWritable);
}

TEST_F(RepositoryPolicyTest, UnsafeLayoutsAndDamagedJournalsStopTheCall) {
  struct Case {
    const char* name;
    std::function<void(RepositoryPolicyTest&)> arrange;
    bool hold;  // else Restore after a successful hold
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file named like a repository",
       [](RepositoryPolicyTest& t) { WriteText(t.root() + "/" + kB, "x"); }, true,
       "repository policy directory must not be a symlink"},
      {"conf is a link",
       [](RepositoryPolicyTest& t) {
         // The link leads to a valid conf directory, so the refusal comes from the link and not
         // from what it points to.
         fs::create_directories(t.root() + "/" + kB);
         fs::create_directory_symlink(t.root() + "/" + kA + "/conf", t.root() + "/" + kB + "/conf");
       },
       true, "repository policy directory must not be a symlink"},
      {"access file too large",
       [](RepositoryPolicyTest& t) {
         // The two lines before the padding take 10 + 20 = 30 bytes, so the file is 65537 bytes
         // long, one more than 64 KiB.
         WriteText(t.conf(kB), "[general]\nauth-access = write\n" + std::string(65537 - 30, '#'));
       },
       true, "unsafe repository policy file"},
      {"access file is a link",
       [](RepositoryPolicyTest& t) {
         fs::create_directories(t.root() + "/" + kB + "/conf");
         fs::create_symlink(t.conf(kA), t.conf(kB));
       },
       true, "unsafe repository policy file"},
      {"stray journal file",
       [](RepositoryPolicyTest& t) { WriteText(t.journal() + "/.capacity-repo-policy-x", "", 0600); },
       false, "unexpected repository policy journal entry"},
      {"journal for another id",
       [](RepositoryPolicyTest& t) {
         // The text is a valid entry for kA, stored under kB's name. kB gets a conf directory and
         // kA's entry goes away, so that the mismatch of name and repo_id is what Restore() meets.
         std::string text = ReadText(t.entry(kA));
         WriteText(t.entry(kB), text, 0600);
         fs::create_directories(t.root() + "/" + kB + "/conf");
         fs::remove(t.entry(kA));
       },
       false, "invalid repository policy journal"},
      {"trailing journal data",
       [](RepositoryPolicyTest& t) { WriteText(t.entry(kA), ReadText(t.entry(kA)) + " {}", 0600); },
       false, "invalid repository policy journal"},
      {"backup not the rewrite",
       [](RepositoryPolicyTest& t) {
         // Encoding the altered record again keeps the JSON valid; what breaks is that held no
         // longer equals the rewrite of original.
         repositoryPolicyRecord r = *t.policy().record(kA);
         r.held.push_back('\n');
         WriteText(t.entry(kA), *base::json::EncodeCompact(r), 0600);
       },
       false, "invalid repository policy backup"},
      {"repository gone",
       [](RepositoryPolicyTest& t) { fs::remove_all(t.root() + "/" + kA); }, false,
       "lstat " + std::string() /* prefix only */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(journal());
    fs::create_directories(root());
    WriteText(conf(kA), kWritable, 0640);
    // Restore() needs a real entry for kA to work on, so the hold has to succeed before arrange
    // damages anything.
    if (!c.hold) {
      ASSERT_FALSE(policy().Hold());
    }
    c.arrange(*this);
    base::Error err = c.hold ? policy().Hold() : policy().Restore();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
  }
}

TEST_F(RepositoryPolicyTest, RootsMustBeAbsolute) {
  EXPECT_EQ(RepositoryPolicy({"repos", journal()}).Hold().text(),
            "repository policy roots must be absolute");
  EXPECT_EQ(RepositoryPolicy({root(), ""}).configPath(kA).error().text(),
            "repository policy roots must be absolute");
  // These are kA's hex digits in upper case: the same UUID value, but not the canonical spelling.
  EXPECT_EQ(policy().configPath("0A5D2C1E-0000-4000-8000-00000000000A").error().text(),
            "repository policy ID must be canonical UUID");
}

}  // namespace
}  // namespace torvex::storagewatch
