/*
 * Checks the settings decoder, the threshold rules, the file rules and the derived path list.
 * Small helpers build JSON text from parts, so a case states only what differs from a valid
 * document. Tables name each case through SCOPED_TRACE and compare exact error texts, which also
 * pins down the order in which the checks run. The file tests work in a temporary directory, and
 * the path tests pass their own environment lookup, so the TMPDIR of the machine has no influence.
 */
#include "internal/servertool/capacity_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>

#include "base/files.hpp"
#include "pkg/serverconfig/testing.hpp"

namespace torvex::servertool {
namespace {

using serverconfig::testing::TempDir;
using serverconfig::testing::WriteFile;

// Lower case on purpose: the upper-case spelling of the same id is used further down to show that
// the text is not normalised.
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// A settings document: the four required members, then `more` (members with
// a leading comma).
std::string Settings(const std::string& more = "", const std::string& email = "ops@example.org",
                     const std::string& realm = kRealm) {
  // Values are pasted in without escaping, so a caller writes JSON escapes itself: "\\n" in the
  // C++ source reaches the decoder as \n and becomes a line feed only there.
  return "{\"schema\":\"torvex.capacity-alerts/v1\",\"realm_id\":\"" + realm +
         "\",\"admin_email\":\"" + email + "\",\"state_dir\":\"/var/torvex/capacity\"" + more + "}";
}

// Builds a "paths" member of `count` entries with the same label and path. The leading comma lets
// the result go straight into Settings as `more`.
std::string Extra(std::size_t count, const std::string& label = "extra") {
  std::string list = ",\"paths\":[";
  for (std::size_t i = 0; i < count; ++i) {
    // The comma goes before each entry but the first, so the list has no trailing comma, which
    // JSON forbids.
    if (i) list += ",";
    list += "{\"label\":\"" + label + "\",\"path\":\"/srv/extra\"}";
  }
  return list + "]";
}

std::string Policy(const std::string& members) { return ",\"policy\":{" + members + "}"; }

// Success becomes the marker "<loaded>", so accepted and refused documents can be compared in the
// same way.
std::string ErrorText(const std::string& text) {
  base::Result<capacityConfig> r = decodeCapacityConfig(text);
  return r ? std::string("<loaded>") : r.error().text();
}

TEST(CapacityConfig, MinimalSettingsKeepTheDefaults) {
  base::Result<capacityConfig> c = decodeCapacityConfig(Settings());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->realm_id, kRealm);
  EXPECT_EQ(c->state_dir, "/var/torvex/capacity");
  EXPECT_TRUE(c->paths.empty());
  EXPECT_EQ(c->policy, storagewatch::Policy{});

  // Only one threshold is given. The expected policy is a default one with that field changed,
  // which shows that a partial "policy" object does not reset its other members.
  base::Result<capacityConfig> partial =
      decodeCapacityConfig(Settings(Policy("\"critical_percent\":3")));
  ASSERT_TRUE(partial) << partial.error().text();
  storagewatch::Policy want;
  want.critical_percent = 3;
  EXPECT_EQ(partial->policy, want);

  // A realm id keeps the form it was written in.
  base::Result<capacityConfig> upper =
      decodeCapacityConfig(Settings("", "ops@example.org", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->realm_id, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
}

// The checks in the order they run: a document that breaks two rules gets
// the earlier one's message.
TEST(CapacityConfig, ChecksInTheirOrder) {
  // The thresholds are checked last, so adding this to a case that breaks another rule proves the
  // order: with realm "realm" the answer is the UUID length error, not "invalid capacity
  // thresholds".
  const std::string bad_policy = Policy("\"critical_bytes\":0");
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"not JSON", "{", "unexpected end of JSON input"},
      {"unknown member", Settings(",\"extra\":1"), "json: unknown field \"extra\""},
      {"unknown policy member", Settings(Policy("\"warn\":1")), "json: unknown field \"warn\""},
      {"trailing", Settings() + "{}", "trailing capacity configuration"},
      {"schema", "{\"schema\":\"torvex.capacity-alerts/v2\"}", "invalid capacity configuration"},
      {"relative state_dir",
       "{\"schema\":\"torvex.capacity-alerts/v1\",\"state_dir\":\"var/x\",\"realm_id\":\"x\"}",
       "invalid capacity configuration"},
      {"33 paths", Settings(Extra(33)), "invalid capacity configuration"},
      {"realm not UUID", Settings(bad_policy, "ops@example.org", "realm"),
       "invalid UUID length: 5"},
      {"display name", Settings(bad_policy, "Ops <ops@example.org>"),
       "capacity admin_email must be a mailbox address"},
      {"angle brackets", Settings("", "<ops@example.org>"),
       "capacity admin_email must be a mailbox address"},
      {"trailing blank", Settings("", "ops@example.org "),
       "capacity admin_email must be a mailbox address"},
      {"comment", Settings("", "ops@example.org (ops)"),
       "capacity admin_email must be a mailbox address"},
      {"two addresses", Settings("", "a@example.org, b@example.org"),
       "capacity admin_email must be a mailbox address"},
      {"line feed", Settings("", "ops@example.org\\n"),
       "capacity admin_email must be a mailbox address"},
      {"label of 65", Settings(Extra(1, std::string(65, 'x')) + bad_policy),
       "invalid extra capacity path"},
      {"empty label", Settings(Extra(1, "")), "invalid extra capacity path"},
      {"label with TAB", Settings(Extra(1, "a\\tb")), "invalid extra capacity path"},
      {"label with ESC", Settings(Extra(1, "a\\u001bb")), "invalid extra capacity path"},
      {"label with DEL", Settings(Extra(1, "a\\u007fb")), "invalid extra capacity path"},
      {"label with C1", Settings(Extra(1, "a\\u0085b")), "invalid extra capacity path"},
      {"relative extra path", Settings(",\"paths\":[{\"label\":\"x\",\"path\":\"srv\"}]"),
       "invalid extra capacity path"},
      {"thresholds", Settings(bad_policy), "invalid capacity thresholds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The full text is compared because several rules share one message and the others differ in
    // it, so a check moved out of its place shows up here.
    EXPECT_EQ(ErrorText(c.text), c.error);
  }
  // The edges that load.
  EXPECT_EQ(ErrorText(Settings(Extra(32, std::string(64, 'x')))), "<loaded>");
  // The label holds a two-byte UTF-8 letter: text beyond ASCII is allowed, while the control
  // character U+0085 above is not. The blank after \xa9 also ends the hex escape, which would
  // otherwise take in a following hex digit.
  EXPECT_EQ(ErrorText(Settings(Extra(1, "caf\xc3\xa9 archive"))), "<loaded>");
  // A plus sign and capitals in the domain survive parsing unchanged, so the comparison with the
  // input still holds.
  EXPECT_EQ(ErrorText(Settings("", "first.last+alerts@Example.ORG")), "<loaded>");
}

// Tests the policy without any JSON, since NaN has no JSON form and the byte limits are easier to
// compute here.
TEST(CapacityPolicy, RulesAtTheirEdges) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Every ordered comparison with NaN is false, so a rule written as "refuse when a <= b" would
  // let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    storagewatch::Policy policy;
    bool valid;
  };
  // Starts from the defaults and applies one change, so a refused case can be traced to that
  // field.
  auto with = [](auto change) {
    storagewatch::Policy p;
    change(p);
    return p;
  };
  // The percent cases turn on the sum of warning and hysteresis staying below 100: 98 + 2 is
  // refused, 97.9 + 2 is accepted. For bytes the sum must fit in 64 bits: max - h + h is exactly
  // max and passes, while one more would wrap to 0.
  const Case cases[] = {
      {"defaults", {}, true},
      {"NaN warning", with([&](auto& p) { p.warning_percent = nan; }), false},
      {"NaN hysteresis", with([&](auto& p) { p.hysteresis_percent = nan; }), false},
      {"critical 0", with([](auto& p) { p.critical_percent = 0; }), false},
      {"warning equal to critical", with([](auto& p) { p.warning_percent = 5; }), false},
      {"hysteresis 0", with([](auto& p) { p.hysteresis_percent = 0; }), false},
      {"warning 98 + 2", with([](auto& p) { p.warning_percent = 98; }), false},
      {"warning 97.9 + 2", with([](auto& p) { p.warning_percent = 97.9; }), true},
      {"critical bytes 0", with([](auto& p) { p.critical_bytes = 0; }), false},
      {"critical bytes equal to warning", with([](auto& p) { p.critical_bytes = p.warning_bytes; }),
       false},
      {"hysteresis bytes 0", with([](auto& p) { p.hysteresis_bytes = 0; }), false},
      {"warning bytes at the largest sum",
       with([&](auto& p) { p.warning_bytes = max - p.hysteresis_bytes; }), true},
      {"warning bytes one past",
       with([&](auto& p) { p.warning_bytes = max - p.hysteresis_bytes + 1; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = c.policy.Validate();
    // An error object is true when it holds an error, so !err means that the policy was accepted.
    EXPECT_EQ(!err, c.valid) << err.text();
    if (err) {
      EXPECT_EQ(err.text(), "invalid capacity thresholds");
    }
  }
}

TEST(CapacityConfig, FileRules) {
  TempDir dir;
  const std::string path = dir / "capacity-alerts.json";
  base::Result<capacityConfig> missing = loadCapacityConfig(path);
  ASSERT_FALSE(missing);
  // The cause stays recognisable, so a caller can tell an absent file from a broken one.
  EXPECT_TRUE(missing.error().is(base::ErrNotExist)) << missing.error().text();

  // Reading by everybody is allowed; only write permission matters.
  WriteFile(path, Settings(), 0644);
  EXPECT_TRUE(loadCapacityConfig(path));

  // It names the directory root writes into: nobody else may change it.
  for (mode_t mode : {0664, 0646}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    base::Result<capacityConfig> r = loadCapacityConfig(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "config file " + path + " must not be writable by group or others");
  }
  // The target gets an acceptable mode again, so the link is refused for being a link and not for
  // what it points to.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string link = dir / "link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(loadCapacityConfig(link));
  // A FIFO is refused without waiting for a writer.
  const std::string fifo = dir / "fifo.json";
  // A plain read-only open of a FIFO blocks until a writer appears; here none ever does, so a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(loadCapacityConfig(fifo));

  // Only 65,537 bytes are read: padding past them leaves an incomplete
  // document.
  WriteFile(path, Settings().substr(0, 20) + std::string(70000, ' ') + Settings().substr(20));
  // The padding starts after 20 bytes, inside the schema string, and 65,517 blanks fill the rest
  // of the limit. The decoder therefore sees an unclosed string; had the whole file been read, the
  // complaint would have been about the schema.
  base::Result<capacityConfig> big = loadCapacityConfig(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "unexpected end of JSON input");
}

// Leaves the session, scratch and archive roots unset, along with public shares and upload, so the
// first half of the path test sees the fallbacks and omissions.
serverconfig::Config SampleConfig() {
  serverconfig::Config c;
  c.Root = "/var/torvex/onboarding";
  c.Repositories.Root = "/srv/repos";
  c.Repositories.ResultsRoot = "/var/torvex/results";
  c.Activation.Root = "/var/torvex/act";
  c.Activation.ServiceRepository = "/srv/service";
  c.Activation.ServiceWorkingCopy = "/var/torvex/act/wc";
  return c;
}

// A repeated label would keep only its last path, so the order and number of entries are checked
// on the vector and not on this map.
std::map<std::string, std::string> AsMap(const std::vector<storagewatch::Path>& paths) {
  std::map<std::string, std::string> out;
  for (const auto& p : paths) out[p.label] = p.path;
  return out;
}

TEST(CapacityPaths, FixedListFollowsTheConfiguration) {
  auto no_env = [](const std::string&) { return std::string(); };
  // "vadir" is listed although it was not set, because its effective root falls back to a
  // directory under the results root.
  const std::vector<storagewatch::Path> plain = capacityPaths(SampleConfig(), no_env);
  const std::vector<storagewatch::Path> want = {
      {"repositories", "/srv/repos"},           {"operations", "/var/torvex/results"},
      {"onboarding", "/var/torvex/onboarding"}, {"activation", "/var/torvex/act"},
      {"sessions", "/var/torvex/act/sessions"}, {"service-repo", "/srv/service"},
      {"service-wc", "/var/torvex/act/wc"},     {"temporary", "/tmp"},
      {"vadir", "/var/torvex/results/vadir"},
  };
  EXPECT_EQ(plain, want);

  serverconfig::Config full = SampleConfig();
  full.Activation.SessionRoot = "/run/torvex/sessions";
  // The doubled and the trailing slash are cleaned away in the result, in contrast to the spool
  // root below, which keeps its trailing slash.
  full.Repositories.VadirRoot = "/srv/vadir//big/";
  full.Mobile.TempRoot = "/var/tmp/mobile";
  full.Repositories.DeletionArchiveRoot = "/srv/deleted";
  full.Repositories.RotationArchiveRoot = "/srv/rotated";
  full.Repositories.LoadSpoolRoot = "/srv/spool/";
  full.PublicShares.Enabled = true;
  // Setting the intake root is enough to turn upload on; no separate switch is set here.
  full.Upload.IntakeRoot = "/srv/intake";
  auto env = [](const std::string& name) {
    return name == "TMPDIR" ? std::string("/var/tmp/worker") : std::string();
  };
  const std::vector<storagewatch::Path> listed = capacityPaths(full, env);
  std::vector<std::string> labels;
  for (const auto& p : listed) labels.push_back(p.label);
  // Comparing whole vectors checks the order as well as the presence of each label.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"repositories", "operations", "onboarding", "activation",
                                      "sessions", "service-repo", "service-wc", "temporary",
                                      "vadir", "mobile-temp", "deleted", "rotated", "load-spool",
                                      "public-state", "public-staging", "upload", "upload-trash"}));
  // Lookups use at(), which throws for an absent label and so fails the test, where operator[]
  // would quietly add an empty path.
  const auto m = AsMap(listed);
  EXPECT_EQ(m.at("sessions"), "/run/torvex/sessions");
  EXPECT_EQ(m.at("temporary"), "/var/tmp/worker");
  EXPECT_EQ(m.at("vadir"), "/srv/vadir/big");
  EXPECT_EQ(m.at("load-spool"), "/srv/spool/");  // as written
  // Neither this path nor the upload trash is set above; both are derived from the results root.
  // The staging root has a default outside it.
  EXPECT_EQ(m.at("public-state"), "/var/torvex/results/public-shares");
  EXPECT_EQ(m.at("public-staging"), "/var/torvex-downloads/authority");
  EXPECT_EQ(m.at("upload-trash"), "/var/torvex/results/upload-reject");
}

}  // namespace
}  // namespace torvex::servertool
