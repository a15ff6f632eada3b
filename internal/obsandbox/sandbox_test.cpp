/*
 * Checks which profiles are accepted and the exact message for those refused. The refusal cases
 * alter one valid profile or build their own, and a parameterised test runs each through Validate,
 * Apply and ApplyForExec, expecting the same text from all three. The other tests cover the
 * promise strings given to the operations and the table of fixed paths. They count on the
 * operations confining nothing, since they are called again and again in one process with
 * differing promises.
 */
#include "internal/obsandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace torvex::obsandbox {
namespace {

// The seven paths use all six permission strings between them ("rw" twice), so accepting this
// profile shows that each one is known. The refusal messages below repeat its name, so the two
// must change together.
Profile valid_profile() {
  return Profile{"torvex-worker/deploy",
                 std::string(kPromisesWorker),
                 {{"lock", "/var/torvex/onboarding/.toolchain.lock", "rw"},
                  {"operations", "/var/torvex/onboarding/operations", "rwc"},
                  {"svn", "/usr/local/bin/svn", "rx"},
                  {"null-device", "/dev/null", "rw"},
                  {"create", "/tmp/x", "c"},
                  {"exec", "/usr/bin/true", "x"},
                  {"read", "/etc/hosts", "r"}}};
}

TEST(SandboxValidate, AcceptsEveryPermissionAndDuplicates) {
  Profile p = valid_profile();
  // Copying front() into the same vector is allowed: push_back has to cope with a reference to one
  // of its own elements, even when it reallocates.
  p.Paths.push_back(p.Paths.front());              // same label and path again
  p.Paths.push_back({"lock", "/elsewhere", "r"});  // same label, other path
  EXPECT_TRUE(Validate(p).ok()) << Validate(p).text();
  // With no paths the loop in Validate has nothing to refuse, so a name and promises are enough.
  EXPECT_TRUE(Validate(Profile{"p", "stdio", {}}).ok());  // no paths at all
}

// One refused profile with the full error text it must give; `what` also becomes part of the
// test's name.
struct Refusal {
  const char* what;
  Profile profile;
  std::string message;
};

// Test output names the case, not the bytes of the record.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class SandboxRefusal : public testing::TestWithParam<Refusal> {};

// Compares the whole text rather than looking for a part of it, so a change of wording in Validate
// shows up here.
TEST_P(SandboxRefusal, HasExactMessage) {
  const Refusal& r = GetParam();
  base::Error err = Validate(r.profile);
  // Stops the case here if the profile was accepted, before the text of an error that is not there
  // gets compared.
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), r.message);
  // Apply is the same check on this platform.
  EXPECT_EQ(Apply(r.profile).text(), r.message);
  // The exec promises are not empty, so ApplyForExec goes on to check the profile itself. With
  // empty ones it would report the required-fields message instead.
  EXPECT_EQ(ApplyForExec(r.profile, kExecPromises).text(), r.message);
}

// Puts the path second, between valid entries, so the check has to get past a good path before it
// meets the faulty one. begin() + 1 needs at least one path in the profile, which valid_profile()
// provides.
Profile with_path(Path path) {
  Profile p = valid_profile();
  p.Paths.insert(p.Paths.begin() + 1, std::move(path));
  return p;
}

// Replaces the whole list, for cases where the order of several faulty paths matters.
Profile with_paths(std::vector<Path> paths) {
  Profile p = valid_profile();
  p.Paths = std::move(paths);
  return p;
}

const std::string kRequired = "sandbox profile name and promises are required";
// Names the profile but not the path, so an empty label, an empty path and a relative path all
// give this same text.
const std::string kInvalidPath = "sandbox profile torvex-worker/deploy contains an invalid path";

// `quoted` is the permission string as base::quote prints it, with its quotes and escapes: a line
// feed after the r is expected as the two characters \n, not as a real line break.
std::string bad_perms(const std::string& label, const std::string& quoted) {
  return "sandbox profile torvex-worker/deploy path " + label + " has invalid permissions " +
         quoted;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxRefusal,
    testing::Values(
        Refusal{"empty name", Profile{"", "stdio", {}}, kRequired},
        Refusal{"empty promises", Profile{"p", "", {}}, kRequired},
        // The name and promises are checked before any path is looked at.
        Refusal{"empty name with bad paths", Profile{"", "stdio", {{"", "rel", "w"}}}, kRequired},
        Refusal{"empty label", with_path({"", "/etc/hosts", "r"}), kInvalidPath},
        Refusal{"empty path", with_path({"hosts", "", "r"}), kInvalidPath},
        Refusal{"relative path", with_path({"hosts", "etc/hosts", "r"}), kInvalidPath},
        Refusal{"dot-relative path", with_path({"hosts", "./etc/hosts", "r"}), kInvalidPath},
        // A bad path and bad permissions on one entry: the path is reported.
        Refusal{"relative path and bad perms", with_path({"hosts", "etc/hosts", "w"}),
                kInvalidPath},
        Refusal{"perms wr", with_path({"svn", "/usr/bin/svn", "wr"}), bad_perms("svn", "\"wr\"")},
        Refusal{"perms rcw", with_path({"svn", "/usr/bin/svn", "rcw"}),
                bad_perms("svn", "\"rcw\"")},
        Refusal{"perms w", with_path({"svn", "/usr/bin/svn", "w"}), bad_perms("svn", "\"w\"")},
        Refusal{"perms empty", with_path({"svn", "/usr/bin/svn", ""}), bad_perms("svn", "\"\"")},
        Refusal{"perms upper case", with_path({"svn", "/usr/bin/svn", "R"}),
                bad_perms("svn", "\"R\"")},
        Refusal{"perms with blank", with_path({"svn", "/usr/bin/svn", "r "}),
                bad_perms("svn", "\"r \"")},
        Refusal{"perms control character", with_path({"svn", "/usr/bin/svn", "r\n"}),
                bad_perms("svn", "\"r\\n\"")},
        // The first faulty path decides, whichever way it is faulty.
        Refusal{"first of two faults is perms",
                with_paths({{"a", "/a", "r"}, {"b", "/b", "rwx"}, {"c", "c", "r"}}),
                bad_perms("b", "\"rwx\"")},
        Refusal{"first of two faults is path",
                with_paths({{"a", "/a", "r"}, {"b", "b", "r"}, {"c", "/c", "rwx"}}), kInvalidPath}),
    [](const testing::TestParamInfo<Refusal>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // unique, so every other character becomes an underscore: "perms wr" turns into "perms_wr".
      // Two descriptions differing only in punctuation would collide.
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Begin ignores its argument here, so even an empty string succeeds, unlike with Narrow.
TEST(SandboxOperations, BeginAcceptsAnyPromiseText) {
  EXPECT_TRUE(Begin("").ok());
  EXPECT_TRUE(Begin(kPromisesSMTP).ok());
  EXPECT_TRUE(Begin("not a promise at all").ok());
}

TEST(SandboxOperations, NarrowNeedsPromises) {
  EXPECT_EQ(Narrow("").text(), "runtime pledge requires promises");
  EXPECT_TRUE(Narrow("stdio").ok());
  EXPECT_TRUE(Narrow(kPromisesRead).ok());
}

TEST(SandboxOperations, ApplyAcceptsValidProfile) {
  EXPECT_TRUE(Apply(valid_profile()).ok());
  EXPECT_TRUE(ApplyForExec(valid_profile(), kExecPromises).ok());
}

// Empty exec promises make ApplyForExec validate a blank Profile in place of the one given, which
// fails on its missing name. That is why the message speaks of name and promises.
TEST(SandboxOperations, ApplyForExecRefusesEmptyExecPromises) {
  EXPECT_EQ(ApplyForExec(valid_profile(), "").text(), kRequired);
  // Even a profile that is faulty in its paths reports the missing promises.
  EXPECT_EQ(ApplyForExec(with_path({"x", "rel", "r"}), "").text(), kRequired);
}

// Either string being empty gives the same message, so the text does not tell which one was
// missing.
TEST(SandboxOperations, PledgeForExecNeedsBothPromiseStrings) {
  constexpr std::string_view kBoth = "exec pledge requires runtime and child promises";
  EXPECT_EQ(PledgeForExec("", kExecPromises).text(), kBoth);
  EXPECT_EQ(PledgeForExec("stdio proc exec", "").text(), kBoth);
  EXPECT_TRUE(PledgeForExec("stdio proc exec", kExecPromises).ok());
}

// The size check catches an entry added to or dropped from the table; Validate then catches one
// with a relative path or an unknown permission string.
TEST(SandboxData, FixedPathsFormValidProfile) {
  Profile p{"fixed", std::string(kPromisesRead), {}};
  for (const Path& path : FixedPaths()) p.Paths.push_back(path);
  EXPECT_EQ(p.Paths.size(), 10u);
  EXPECT_TRUE(Validate(p).ok()) << Validate(p).text();
}

TEST(SandboxData, FindFixedPathByLabel) {
  const Path* hosts = FindFixedPath("hosts");
  ASSERT_NE(hosts, nullptr);
  // The defaulted operator== compares label, name and permissions, so this one line covers the
  // whole entry.
  EXPECT_EQ(*hosts, (Path{"hosts", "/etc/hosts", "r"}));
  const Path* worker = FindFixedPath("lock-guard-worker");
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->Name, "/usr/local/libexec/torvex/torvex-worker");
  EXPECT_EQ(worker->Perms, "rx");
  // "resolv" is only the beginning of the label "resolver"; the lookup wants the whole label, so
  // it finds nothing.
  EXPECT_EQ(FindFixedPath("resolv"), nullptr);
  EXPECT_EQ(FindFixedPath(""), nullptr);
}

}  // namespace
}  // namespace torvex::obsandbox
