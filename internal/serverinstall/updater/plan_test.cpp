/*
 * Checks how plans are built from real files in a temporary directory, how they are printed, and
 * how the runner asks before going on. Tests that build plans write files below the fixture's sbin
 * directory, describe the wanted state with Entry and compare the resulting actions or error
 * texts. Prompt tests make a runner of their own for each case, with string streams as terminal.
 * The last tests cover the mode and digest helpers directly.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

using base::testing::WriteText;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("plan-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    config_->SbinDir = dir_ + "/sbin";
    config_->LibexecDir = dir_ + "/libexec";
    config_->SysconfDir = dir_ + "/etc";
    // Only sbin is created, as the tests place their managed files there. The other two
    // directories are just names in the config.
    ASSERT_EQ(::mkdir(config_->SbinDir.c_str(), 0755), 0);
    runner_ = NewRunner(config_, nullptr, nullptr, out_, in_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Builds a root-owned "binary" entry whose digest is that of `content`, whatever the disk holds.
  // The source takes the last part of the target: "{sbin_dir}/new" gives "payload/new". With
  // `mode` left empty, the kind makes it 0755.
  static manifest::File Entry(const std::string& target, const std::string& content,
                              const std::string& mode = "") {
    manifest::File f;
    f.source = "payload" + target.substr(target.rfind('/'));
    f.target = target;
    f.kind = "binary";
    f.mode = mode;
    f.owner = "root";
    f.group = "root";
    // Upper case on purpose: the UNCHANGED results hold only if BuildPlan lowers the digest before
    // comparing.
    f.sha256 = base::ToUpperASCII(base::Sha256Hex(content));
    return f;
  }

  std::string dir_;
  // The runner shares this object, so a test can change a directory after SetUp and the next
  // BuildPlan sees it.
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::ostringstream out_;
  std::istringstream in_;
  Runner runner_;
};

TEST_F(PlanTest, ActionsFromRealFiles) {
  const std::string sbin = config_->SbinDir;
  // Each file is set up for one outcome: "same" matches fully, "old" differs in content, "tight"
  // has 0700 instead of 0755, and "setuid" lacks the 04000 bit its entry asks for. "new" is not
  // written at all.
  ASSERT_TRUE(WriteText(sbin + "/same", "same", 0755));
  ASSERT_TRUE(WriteText(sbin + "/old", "old", 0755));
  ASSERT_TRUE(WriteText(sbin + "/tight", "tight", 0700));
  ASSERT_TRUE(WriteText(sbin + "/setuid", "setuid", 0755));
  manifest::Manifest m;
  m.release_id = "r8";
  m.files = {Entry("{sbin_dir}/new", "new"), Entry("{sbin_dir}/old", "new old"),
             Entry("{sbin_dir}/same", "same"), Entry(sbin + "/tight", "tight"),
             Entry("{sbin_dir}/setuid", "setuid", "4755")};
  // Neither orphan exists on disk; BuildPlan resolves orphans without looking for them.
  m.orphans = {{"{sbin_dir}/gone", "replaced by new"}, {"/opt/legacy", ""}};
  state::State st;
  st.installed_release = "r7";
  // With a system record in the state this is not a first install, unlike the default
  // state::State{} used by the tests below.
  st.system.emplace();

  base::Result<Plan> plan = runner_.BuildPlan(m, st);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->ReleaseID, "r8");
  EXPECT_EQ(plan->CurrentRelease, "r7");
  EXPECT_FALSE(plan->FirstInstall);
  ASSERT_EQ(plan->Files.size(), 5u);
  // In the order of m.files: new, old, same, tight, setuid.
  const char* want[] = {"ADD", "UPDATE", "UNCHANGED", "METADATA", "METADATA"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(plan->Files[i].Action, want[i]) << i;
  EXPECT_EQ(plan->Files[0].Target, sbin + "/new");
  // A missing file has an empty current digest, not the digest of empty content.
  EXPECT_EQ(plan->Files[0].CurrentSHA, "");
  EXPECT_EQ(plan->Files[1].CurrentSHA, base::Sha256Hex("old"));
  EXPECT_EQ(plan->Files[1].NewSHA, base::Sha256Hex("new old"));
  EXPECT_EQ(plan->Files[4].Mode, 04755u);
  EXPECT_EQ(plan->Files[0].Source, "payload/new");
  ASSERT_EQ(plan->Orphans.size(), 2u);
  EXPECT_EQ(plan->Orphans[0].Target, sbin + "/gone");
  EXPECT_EQ(plan->Orphans[0].Reason, "replaced by new");
}

TEST_F(PlanTest, OwnerDifferenceIsMetadata) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  const std::string path = config_->SbinDir + "/owned";
  ASSERT_TRUE(WriteText(path, "x", 0755));
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Content and mode already match the entry, so the owner is the one thing left to tell the file
  // apart.
  ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, 0), 0);
  manifest::Manifest m;
  m.files = {Entry("{sbin_dir}/owned", "x")};
  base::Result<Plan> plan = runner_.BuildPlan(m, state::State{});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Files[0].Action, "METADATA");
  EXPECT_TRUE(plan->FirstInstall);

  // The counter-check: giving the file back to root is the only change, and the action must turn
  // to UNCHANGED.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  plan = runner_.BuildPlan(m, state::State{});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Files[0].Action, "UNCHANGED");
}

TEST_F(PlanTest, Refusals) {
  const std::string sbin = config_->SbinDir;
  struct Case {
    const char* name;
    std::vector<manifest::File> files;
    std::vector<manifest::Orphan> orphans;
    std::string want;
  };
  manifest::File unknown_owner = Entry("{sbin_dir}/a", "a");
  // Even on a first install, where ids may stay open, a name that is no system account must be
  // found.
  unknown_owner.owner = "no-such-user-torvex";
  // Duplicates are written in two spellings, such as "{sbin_dir}/a" and "/./a" below the same
  // directory, to show that resolved targets are compared and not manifest text.
  const Case cases[] = {
      {"one target twice", {Entry("{sbin_dir}/a", "a"), Entry(sbin + "/./a", "b")}, {},
       "manifest resolves more than one entry to target " + sbin + "/a"},
      {"orphan overlaps a file", {Entry("{sbin_dir}/a", "a")}, {{sbin + "/a", "old"}},
       "orphan overlaps managed or duplicate target " + sbin + "/a"},
      {"orphan twice", {Entry("{sbin_dir}/a", "a")}, {{"{sbin_dir}/b", ""}, {sbin + "/b", ""}},
       "orphan overlaps managed or duplicate target " + sbin + "/b"},
      {"bad mode", {Entry("{sbin_dir}/a", "a", "8")}, {}, "{sbin_dir}/a: bad mode \"8\""},
      {"unknown owner", {unknown_owner}, {}, "{sbin_dir}/a ownership: lookup owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.files = c.files;
    m.orphans = c.orphans;
    base::Result<Plan> plan = runner_.BuildPlan(m, state::State{});
    ASSERT_FALSE(plan);
    // Only the start is compared, since the lookup error goes on with text that may depend on the
    // system.
    EXPECT_EQ(plan.error().text().substr(0, c.want.size()), c.want);
  }
}

TEST_F(PlanTest, RelativeResultsAreRefused) {
  // A relative sbin directory makes every "{sbin_dir}" target relative. The first plan has an
  // absolute file entry, so it gets past the files and fails at the orphan; the second fails at
  // the file itself.
  config_->SbinDir = "sbin";
  manifest::Manifest m;
  m.files = {Entry("/abs/a", "a")};
  m.orphans = {{"{sbin_dir}/old", ""}};
  base::Result<Plan> plan = runner_.BuildPlan(m, state::State{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(),
            "{sbin_dir}/old resolves to \"sbin/old\", not an absolute path; check install.conf");
  m.files = {Entry("{sbin_dir}/a", "a")};
  m.orphans.clear();
  plan = runner_.BuildPlan(m, state::State{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(),
            "{sbin_dir}/a resolves to \"sbin/a\", not an absolute path; check install.conf");
}

// The plan is filled in by hand, so the expected text depends on PrintPlan alone and no file named
// here has to exist.
TEST_F(PlanTest, PrintedPlan) {
  Plan plan;
  plan.ReleaseID = "r8";
  plan.SVNRevision = "412";
  plan.FirstInstall = true;
  FilePlan f;
  f.Action = "ADD";
  f.Target = "/usr/local/sbin/torvex-admin";
  // The digest changes letter after 12 digits; a "c" in the output would show a wrong cut.
  f.NewSHA = std::string(12, 'b') + std::string(52, 'c');
  f.Owner = "root";
  f.Group = "wheel";
  f.Mode = 04755;
  plan.Files = {f};
  f.Action = "UNCHANGED";
  f.Target = "/etc/torvex/x.conf";
  // `f` is reused for the second entry, which therefore keeps the digest, owner and group of the
  // first.
  f.Mode = 0644;
  plan.Files.push_back(f);
  plan.ConfigIssues = {{"FAIL", "install", "/etc/torvex/install.conf", "repo.url",
                        "missing required key repo.url"}};
  plan.ConfigMigrations = {{"/etc/torvex/server.json", "torvex.server-toolchain/v1",
                            "torvex.server-toolchain/v2", {"display_name", "more"}, "", {}}};
  // One orphan with a reason and one without, as the parentheses must vanish along with an empty
  // reason.
  plan.Orphans = {{"/usr/local/sbin/old", "renamed"}, {"/usr/local/sbin/older", ""}};
  runner_.PrintPlan(plan);
  EXPECT_EQ(out_.str(),
            "[UP] installed=- available=r8 svn_revision=412 (first install)\n"
            "ADD /usr/local/sbin/torvex-admin sha256=bbbbbbbbbbbb owner=root group=wheel mode=4755\n"
            "UNCHANGED /etc/torvex/x.conf sha256=bbbbbbbbbbbb owner=root group=wheel mode=0644\n"
            "CONFIG FAIL /etc/torvex/install.conf missing required key repo.url\n"
            "CONFIG MIGRATE /etc/torvex/server.json torvex.server-toolchain/v1 -> "
            "torvex.server-toolchain/v2 add=display_name,more\n"
            "ORPHAN /usr/local/sbin/old (renamed)\n"
            "ORPHAN /usr/local/sbin/older\n");

  // The stream keeps its text between calls, so it is emptied before the second plan. That plan
  // leaves out the revision, the first-install note and all lists, and a single line must remain.
  out_.str("");
  Plan bare;
  bare.ReleaseID = "r9";
  bare.CurrentRelease = "r8";
  runner_.PrintPlan(bare);
  EXPECT_EQ(out_.str(), "[UP] installed=r8 available=r9\n");
}

TEST_F(PlanTest, DriftDecisions) {
  // Only the severity matters for blocking: under "block" a WARN passes without a question, while
  // a FAIL needs consent.
  const ConfigIssue fail{"FAIL", "install", "/p", "k", "missing required key k"};
  const ConfigIssue warn{"WARN", "install", "/p", "k", "missing recommended key k"};
  const std::string kPrompt =
      "New required config option detected; merge needed after upgrade, proceed? [y/N] ";
  struct Case {
    const char* name;
    std::string policy;
    bool interactive;
    bool yes;
    std::vector<ConfigIssue> issues;
    std::string answer;
    std::string want_error;
    std::string want_out;
  };
  // Empty want_out also checks that nothing was asked. Under "block" with a FAIL, the yes option
  // passes even without a terminal, no terminal and no option is an error, and otherwise the
  // answer decides. The last row has two failures but expects the prompt once.
  const Case cases[] = {
      {"ignore", "ignore", true, false, {fail}, "", "", ""},
      {"warn", "warn", true, false, {fail}, "", "", ""},
      {"block without failures", "block", true, false, {warn}, "", "", ""},
      {"block with yes", "block", false, true, {warn, fail}, "", "", ""},
      {"block, not interactive", "block", false, false, {fail},
       "", "configuration merge needed before upgrade", ""},
      {"block, empty answer", "block", true, false, {fail}, "\n", "upgrade cancelled", kPrompt},
      {"block, end of input", "block", true, false, {fail}, "", "upgrade cancelled", kPrompt},
      {"block, answered yes", "block", true, false, {fail, fail}, " YES \n", "", kPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->ConfigDrift = c.policy;
    config_->Interactive = c.interactive;
    // Fresh streams for each case keep an unread answer or an earlier prompt from reaching the
    // next one.
    std::istringstream in(c.answer);
    std::ostringstream out;
    Runner r = NewRunner(config_, nullptr, nullptr, out, in);
    Plan plan;
    plan.ConfigIssues = c.issues;
    Options options;
    options.Yes = c.yes;
    base::Error err = r.confirmConfigDrift(plan, options);
    EXPECT_EQ(err.text(), c.want_error);
    EXPECT_EQ(out.str(), c.want_out);
  }
}

TEST_F(PlanTest, Answers) {
  struct Case {
    std::string input;
    bool want;
  };
  // Blanks around the answer and its case are ignored, and a last line without a newline still
  // counts. "yep" and "y es" show that the whole word must match. The 70000 blanks before "y" must
  // give no, so an overlong line is not trimmed down to a yes.
  const Case cases[] = {{"y\n", true},      {"Yes\n", true},   {"  YES \t\n", true},
                        {"yes", true},      {"yep\n", false},  {"\n", false},
                        {"", false},        {"no\n", false},   {"y es\n", false},
                        {std::string(70000, ' ') + "y\n", false}};
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    Runner r = NewRunner(config_, nullptr, nullptr, out, in);
    // The input is cut to 20 characters in the failure message because of that long case.
    EXPECT_EQ(r.confirmInteractive("Proceed with purge? [y/N] "), c.want) << c.input.substr(0, 20);
    EXPECT_EQ(out.str(), "Proceed with purge? [y/N] ");
  }
  // Each call reads its own line.
  std::istringstream in("y\nn\n");
  // The second answer must still be there for the second call, so the first may not use up more of
  // the input than its own line.
  std::ostringstream out;
  Runner r = NewRunner(config_, nullptr, nullptr, out, in);
  EXPECT_TRUE(r.confirmInteractive(""));
  EXPECT_FALSE(r.confirmInteractive(""));
  EXPECT_EQ(out.str(), "");
}

TEST(ModeTest, ParseAndFormat) {
  struct Case {
    std::string text;
    std::string kind;
    int want;  // -1: refused
  };
  // Blank text falls back on the kind, which gives 0755 for "binary" alone. "10000" is one above
  // the limit and fails after its last digit; forty sevens would overflow if the limit were tested
  // only at the end. Signs, "0o" and inner blanks are refused as non-octal characters.
  const Case cases[] = {{"", "binary", 0755},   {" ", "config", 0644}, {"", "", 0644},
                        {"0755", "", 0755},      {"4755", "", 04755},  {" 7777 ", "", 07777},
                        {"0", "", 0},            {"8", "", -1},        {"10000", "", -1},
                        {"+755", "", -1},        {"-755", "", -1},     {"0o755", "", -1},
                        {"7 55", "", -1},        {std::string(40, '7'), "", -1}};
  for (const Case& c : cases) {
    base::Result<mode_t> got = parseMode(c.text, c.kind);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.text;
      // The error quotes the trimmed text, not the input as given.
      EXPECT_EQ(got.error().text(), "bad mode \"" + std::string(base::TrimSpace(c.text)) + "\"");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, static_cast<mode_t>(c.want)) << c.text;
    }
  }
  EXPECT_EQ(formatMode(04755), "4755");
  EXPECT_EQ(formatMode(0644), "0644");
  // The file type bits of a full st_mode are masked off, leaving 1777.
  EXPECT_EQ(formatMode(S_IFREG | 01777), "1777");
}

TEST_F(PlanTest, DigestFollowsLinksAndToleratesAbsence) {
  const std::string file = dir_ + "/f";
  ASSERT_TRUE(WriteText(file, "content"));
  // The digest must be that of the file the link points to, not of the link's own text.
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  base::Result<FileDigest> d = fileSHA256(dir_ + "/link");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->exists);
  EXPECT_EQ(d->sha256, base::Sha256Hex("content"));
  // Absence is a successful result with `exists` false, unlike the directory below, which opens
  // but fails on reading.
  d = fileSHA256(dir_ + "/missing");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->exists);
  EXPECT_FALSE(fileSHA256(dir_));  // a directory cannot be read
}

}  // namespace
}  // namespace torvex::serverinstall::updater
