// Designated initializers leave the remaining flags at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "internal/serverinstall/installcmd/command.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "internal/releaseenvelope/testing.hpp"

namespace torvex::serverinstall::installcmd {
namespace {

// Covers the choice of action and release without touching files or a Runner.
TEST(SelectActionTest, Table) {
  config::Config cfg;
  // A default that differs from "check" and "apply" shows which rows fell through to the
  // configuration.
  cfg.DefaultAction = "dry-run";
  struct Case {
    actionFlags flags;  // NOLINT
    std::string action, release, error;
    bool wipe = false, yes = false;
  };
  const std::string both =
      "choose one action: --check, --dry-run, --apply, --adopt, --rollback, --purge or --revert-to";
  // The rows pin the less obvious rules: a blank revert-to is no choice, a revert-to beats a
  // positional release, only the first positional counts, and rollback drops its positional while
  // adopt keeps it.
  const Case cases[] = {
      {{.check = true, .apply = true}, "", "", both},
      {{.apply = true, .revertTo = "   "}, "apply", "", ""},
      {{.revertTo = " r7 ", .args = {"r9"}}, "apply", "r7", ""},
      {{.args = {" r9 ", "r10"}}, "dry-run", "r9", ""},
      {{.purge = true, .wipeState = true, .yes = true}, "purge", "", "", true, true},
      {{.wipeState = true}, "dry-run", "", ""},
      {{.rollback = true, .args = {"r3"}}, "rollback", "", ""},
      {{.adopt = true, .args = {"r2"}}, "adopt", "r2", ""},
      {{.rollback = true, .revertTo = "r1"}, "", "", both},
      {{.check = true}, "check", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<SelectedAction> got = selectAction(cfg, c.flags);
    // An error row has no value to compare, so it must leave the loop before the result is read.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->action, c.action);
    EXPECT_EQ(got->release, c.release);
    EXPECT_EQ(got->purge.WipeState, c.wipe);
    EXPECT_EQ(got->purge.Yes, c.yes);
  }
}

// Needs a freshly generated key, because a fixed sample text would have to pass the signify
// parser.
TEST(ReleasePubkeyTest, SourcesAndPrecedence) {
  base::Result<releaseenvelope::testing::SignifyKey> key =
      releaseenvelope::testing::SignifyKey::Generate();
  ASSERT_TRUE(key);
  const std::string file = key->PublicKeyFile();
  const std::string placeholder =
      "untrusted comment: PLACEHOLDER key\nRWxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  EXPECT_TRUE(releasePubkey("", file));
  EXPECT_FALSE(releasePubkey("", placeholder));
  // A good injected key wins over an embedded placeholder.
  EXPECT_TRUE(releasePubkey(base::Base64Encode(file), placeholder));
  // The embedded key is valid in this case and the next, so a none result proves that a bad
  // injected text does not fall back to it.
  EXPECT_FALSE(releasePubkey("!!not base64!!", file));
  EXPECT_FALSE(releasePubkey(base::Base64Encode("garbage"), file));
}

// Runs the whole command on in-memory streams. The error text replaces the earlier content of
// err_text, so one string can serve several calls.
int Install(std::vector<std::string> args, std::string* err_text = nullptr) {
  std::ostringstream out, err;
  std::istringstream in;
  Invocation inv{std::move(args), &out, &err, &in, "", ""};
  const int code = RunInstall(inv);
  if (err_text) *err_text = err.str();
  return code;
}

TEST(RunInstallTest, UsageErrorsExitTwoBeforeReadingConfiguration) {
  std::string err;
  // Two words miss the three-word cron form and reach the flag parser, which rejects the unknown
  // flag.
  EXPECT_EQ(Install({"--ensure-capacity-cron", "/usr/local/sbin"}, &err), 2);
  EXPECT_NE(err.find("flag provided but not defined"), std::string::npos) << err;
  EXPECT_EQ(Install({"--bogus"}), 2);
  // The flag is known but its value is missing, which is a usage error too.
  EXPECT_EQ(Install({"-revert-to"}), 2);
  EXPECT_EQ(Install({"-h"}), 0);
  // Parsing succeeds here, so the failure comes from the configuration step and gives 1 instead of
  // 2.
  EXPECT_EQ(Install({"--c", "/nonexistent/install.conf", "--check"}, &err), 1);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(err.rfind("torvex-install: ", 0), 0u) << err;
}

TEST(RunInstallTest, CheckConfigIgnoresConflictingActionsAndPlaceholderRefusesActions) {
  base::Result<std::string> dir = base::MakeTempDir("installcmd-test-");
  ASSERT_TRUE(dir);
  const std::string conf = *dir + "/install.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(conf) << "[repo]\nurl = svn://127.0.0.1:1/release\n";
  ::chmod(conf.c_str(), 0644);
  std::ostringstream out, err;
  std::istringstream in;
  const std::string placeholder =
      "untrusted comment: PLACEHOLDER\nRWxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  // The two conflicting actions would fail in selectAction, which the configuration printout never
  // reaches.
  Invocation inv{{"-c", conf, "--check-config", "--check", "--apply"}, &out, &err, &in, "", placeholder};
  EXPECT_EQ(RunInstall(inv), 0) << err.str();
  EXPECT_NE(out.str().find("config:     " + conf + "\n"), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("release_key: embedded (configured=false)\n")) << out.str();
  // Rollback and purge are refused like check, and the last row also covers the double-dash and
  // equals spelling.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", conf, "--check"}, {"-c", conf, "--rollback"},
        {"--c=" + conf, "--purge", "--yes"}}) {
    // Fresh streams for each run, since the error text is compared as a whole.
    std::ostringstream o, e;
    Invocation run{args, &o, &e, &in, "", placeholder};
    EXPECT_EQ(RunInstall(run), 1);
    EXPECT_EQ(e.str(),
              "torvex-install: policy.verify_signature is true but no release key is embedded in this "
              "build (see cmd/torvex-install/assets/release.pub)\n");
  }
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::serverinstall::installcmd
