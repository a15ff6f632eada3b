/*
 * Checks how access records become sandbox profiles, from the two path predicates and the promise
 * choice up to complete entry lists. Two tests compare whole profiles in order, one with the
 * Subversion group and one with the remaining groups; the others vary one setting and look at the
 * labels it affects. The profiles are built from literal paths, with Activation() as the common
 * starting config. The last tests pass such profiles on to the validation and to the default
 * sandbox operations.
 */
#include "internal/servertool/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/access.hpp"

namespace torvex::servertool {
namespace {

using obsandbox::Path;
using obsandbox::Profile;

// "label:perms" of every entry, in order.
std::vector<std::string> Entries(const Profile& p) {
  std::vector<std::string> out;
  for (const Path& path : p.Paths) out.push_back(path.Label + ":" + path.Perms);
  return out;
}

// The entries with this label.
std::vector<Path> WithLabel(const Profile& p, const std::string& label) {
  // A vector, because a label may legitimately occur more than once, as public-share-state does.
  std::vector<Path> out;
  for (const Path& path : p.Paths) {
    if (path.Label == label) out.push_back(path);
  }
  return out;
}

// The key file lies below the root and the authz file outside it, so by default one parent is
// covered and the other needs an entry. SessionRoot and DataAuthzFile are left for the tests that
// need them.
activation::Config Activation() {
  activation::Config a;
  a.Root = "/var/act";
  a.AuthorizedKeysFile = "/var/act/authorized_keys";
  a.AuthzFile = "/etc/torvex/service-authz";
  a.ServiceWorkingCopy = "/var/act/wc";
  a.ServiceRepository = "/srv/svc/repo";
  a.SVNBinary = "/usr/bin/svn";
  a.SVNServeBinary = "/usr/bin/svnserve";
  return a;
}

TEST(DeletionArchiveNeedsOwnUnveil, Table) {
  struct Case {
    const char* results;
    const char* archive;
    bool want;
  };
  // The rows pair a plain case with its near miss. /var/results-archive shares only a text prefix
  // with the root, and /var/results/../elsewhere cleans to /var/elsewhere, so both need an entry.
  // A doubled or trailing slash changes nothing. An empty archive wins over an empty results root
  // and gives false.
  const Case cases[] = {
      {"/var/results", "/var/results", false},
      {"/var/results", "/var/results/archive/", false},
      {"/var/results", "/var/results-archive", true},
      {"/var/results/", "/var/results//archive", false},
      {"/var/results", "/var/results/../elsewhere", true},
      {"", "/var/archive", true},
      {"", "relative", true},
      {"/var/results", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deletionArchiveNeedsOwnUnveil(c.results, c.archive), c.want)
        << c.results << " | " << c.archive;
  }
}

TEST(AtomicFileParentNeedsOwnUnveil, Table) {
  struct Case {
    const char* covered;
    const char* file;
    bool want;
  };
  // The file's parent decides: /var/act/sub/authz has the parent /var/act/sub, inside the root,
  // while /var/actual only looks similar. An empty covered root covers nothing, and an empty file
  // path needs nothing.
  const Case cases[] = {
      {"/var/act", "/var/act/authorized_keys", false},
      {"/var/act", "/var/act/sub/authz", false},
      {"/var/act", "/etc/ssh/keys", true},
      {"/var/act/", "/var/act//authorized_keys", false},
      {"/var/act", "/var/actual/authz", true},
      {"/var/act", "/var/act", true},  // its parent is /var, outside
      {"", "/var/act/authz", true},
      {"/var/act", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(atomicFileParentNeedsOwnUnveil(c.covered, c.file), c.want)
        << c.covered << " | " << c.file;
  }
}

TEST(PromiseChoice, FirstMatchWins) {
  struct Case {
    toolAccess access;
    std::string_view want;
  };
  // The first rows drop the leading flag one at a time to show which is tested next. Setting write
  // does not change a choice made by an earlier flag. The row with OTP, activation and repository
  // data but no write still gets the read set, which includes wpath and flock but not cpath.
  const Case cases[] = {
      {{.write = true, .needSMTP = true, .needWorker = true, .needSVN = true},
       "stdio rpath wpath cpath fattr flock inet dns"},
      {{.write = true, .needWorker = true, .needSVN = true},
       "stdio rpath wpath cpath fattr flock inet proc exec"},
      {{.needSVN = true}, "stdio rpath wpath cpath fattr flock proc exec"},
      {{.write = true, .needActivation = true}, "stdio rpath wpath cpath fattr flock"},
      {{.needOTP = true, .needActivation = true, .needRepositoryData = true},
       "stdio rpath wpath flock"},
      {{}, "stdio rpath wpath flock"},
  };
  for (const Case& c : cases) EXPECT_EQ(PromiseChoice(c.access), c.want);
}

// The worker's deploy mode, entry by entry.
TEST(RepositoryProfile, WorkerDeploy) {
  activation::Config a = Activation();
  // Placed outside the activation root so that the optional data authz file brings its parent
  // along.
  a.DataAuthzFile = "/srv/data/authz";
  const Profile p = repositoryProfile("/var/onb", kWorkerDeployAccess, a, "/var/results",
                                      "/srv/deleted", "/var/results/public-shares");
  // The order is part of the expectation. /var/act appears twice under different labels, as the
  // activation root with "rwc" and as the working copy's parent with "r". There are no results,
  // archive or share entries although those roots are passed in, because this record does not ask
  // for them.
  const std::vector<Path> want = {
      {"lock", "/var/onb/.toolchain.lock", "rw"},
      {"operations", "/var/onb/operations", "rwc"},
      {"activation", "/var/act", "rwc"},
      {"client-authorized-keys", "/var/act/authorized_keys", "rwc"},
      {"service-authz-parent", "/etc/torvex", "rwc"},
      {"service-authz", "/etc/torvex/service-authz", "rwc"},
      {"session-root", "/var/act/sessions", "rwc"},
      {"data-authz-parent", "/srv/data", "rwc"},
      {"data-authz", "/srv/data/authz", "rwc"},
      {"service-working-copy-lock", "/var/act/.service-wc.lock", "rwc"},
      {"service-working-copy-parent", "/var/act", "r"},
      {"service-repository-parent", "/srv/svc", "r"},
      {"service-working-copy", "/var/act/wc", "rwc"},
      {"service-repository", "/srv/svc/repo", "rwc"},
      {"svn", "/usr/bin/svn", "rx"},
      {"null-device", "/dev/null", "rw"},
      {"random", "/dev/urandom", "r"},
      {"loader", "/usr/libexec/ld.so", "rx"},
      {"loader-hints", "/var/run/ld.so.hints", "r"},
      {"system-libraries", "/usr/lib", "r"},
      {"local-libraries", "/usr/local/lib", "r"},
      {"svn-system-config", "/etc/subversion", "r"},
  };
  EXPECT_EQ(p.Name, "torvex-worker/deploy");
  EXPECT_EQ(p.Promises, "stdio rpath wpath cpath fattr flock inet proc exec");
  EXPECT_EQ(p.Paths, want);
  EXPECT_FALSE(obsandbox::ApplyForExec(p, obsandbox::kExecPromises));
}

// Every other step, on a record that asks for everything.
TEST(RepositoryProfile, EveryStepInOrder) {
  // needSVN stays unset, since the deploy test covers that group. SMTP is set along with write and
  // therefore decides the promises. publicShareStateWrite keeps its default, so the second share
  // entry is read-only.
  toolAccess access{.name = "torvex-test/all",
                    .areas = onboarding::AreaAll,
                    .write = true,
                    .needCapacityWriter = true,
                    .needSMTP = true,
                    .needActivation = true,
                    .needRepoResults = true,
                    .needRepositoryData = true,
                    .needRepoInspection = true,
                    .needLockGuards = true,
                    .needRotationArchive = true,
                    .needPublicShareState = true,
                    .needRealmAlias = true,
                    .repositoryRoot = "/srv/repos",
                    .repositoryAuthz = "/srv/authz/data",
                    .svnAdminBinary = "/usr/bin/svnadmin",
                    .svnLookBinary = "/usr/bin/svnlook",
                    .rotationArchiveRoot = "/srv/rotation",
                    .capacityRoot = "/srv/repos"};
  activation::Config a = Activation();
  // An explicit session root replaces the default, which would be /var/act/sessions.
  a.SessionRoot = "/run/sessions";
  const Profile p =
      repositoryProfile("/var/onb", access, a, "/var/results", "/srv/deleted", "/srv/shares");
  // The share root lies outside /var/results, so the results group adds it with "rwc" and the
  // share group adds it again with "r". /srv/repos also appears twice, as repository data and as
  // the capacity root. The gate entries lie below /var/act because that root is absolute.
  const std::vector<Path> want = {
      {"lock", "/var/onb/.toolchain.lock", "rw"},
      {"tickets", "/var/onb/tickets", "rwc"},
      {"operations", "/var/onb/operations", "rwc"},
      {"audit", "/var/onb/audit", "rwc"},
      {"resolver", "/etc/resolv.conf", "r"},
      {"hosts", "/etc/hosts", "r"},
      {"capacity-writer-completion", "/var/act/capacity-active-writers", "rwc"},
      {"state-observation-completion", "/var/act/state-observation", "rwc"},
      {"activation", "/var/act", "rwc"},
      {"client-authorized-keys", "/var/act/authorized_keys", "rwc"},
      {"service-authz-parent", "/etc/torvex", "rwc"},
      {"service-authz", "/etc/torvex/service-authz", "rwc"},
      {"session-root", "/run/sessions", "rwc"},
      {"repository-results", "/var/results", "rwc"},
      {"repository-deletion-archive", "/srv/deleted", "rwc"},
      {"repository-rotation-archive", "/srv/rotation", "rwc"},
      {"public-share-state", "/srv/shares", "rwc"},
      {"public-share-state", "/srv/shares", "r"},
      {"repositories-parent", "/srv", "r"},
      {"repositories", "/srv/repos", "rwc"},
      {"svnadmin", "/usr/bin/svnadmin", "rx"},
      {"repository-authz-parent", "/srv/authz", "rwc"},
      {"repository-authz", "/srv/authz/data", "rwc"},
      {"svnlook", "/usr/bin/svnlook", "rx"},
      {"demo-capacity", "/srv/repos", "r"},
      {"lock-guard-worker", "/usr/local/libexec/torvex/torvex-worker", "rx"},
      {"service-working-copy-realms", "/var/act/wc/admin/realms", "r"},
  };
  EXPECT_EQ(p.Promises, "stdio rpath wpath cpath fattr flock inet dns");
  EXPECT_EQ(p.Paths, want);
}

TEST(RepositoryProfile, ReadOnlyAreas) {
  // The value 5 is 1 + 4, the bits for tickets and audit, so operations must be missing. Without
  // write the areas are "r", while the lock remains "rw".
  const toolAccess access{.name = "torvex-test/read", .areas = 5};
  const Profile p = repositoryProfile("/var/onb", access, {}, "", "", "");
  EXPECT_EQ(Entries(p), (std::vector<std::string>{"lock:rw", "tickets:r", "audit:r"}));
  EXPECT_EQ(p.Promises, "stdio rpath wpath flock");
}

TEST(RepositoryProfile, RotationArchiveNeedsTheResultsRoot) {
  // The record is copied so that its archive root can be set. As it stands it does not ask for the
  // results root, and the archive path alone must add nothing.
  toolAccess access = kAdminRepoRotateAccess;
  access.rotationArchiveRoot = "/srv/rotation";
  const Profile without =
      repositoryProfile("/var/onb", access, Activation(), "/var/results", "/srv/deleted", "");
  EXPECT_TRUE(WithLabel(without, "repository-rotation-archive").empty());
  EXPECT_TRUE(WithLabel(without, "repository-results").empty());

  // The flag completes the condition: the archive entry now appears, next to the results root.
  access.needRepoResults = true;
  const Profile with =
      repositoryProfile("/var/onb", access, Activation(), "/var/results", "/srv/deleted", "");
  EXPECT_EQ(WithLabel(with, "repository-rotation-archive"),
            (std::vector<Path>{{"repository-rotation-archive", "/srv/rotation", "rwc"}}));
  // With an empty results root step 6 adds nothing at all.
  const Profile no_root =
      repositoryProfile("/var/onb", access, Activation(), "", "/srv/deleted", "");
  EXPECT_TRUE(WithLabel(no_root, "repository-rotation-archive").empty());
  EXPECT_TRUE(WithLabel(no_root, "repository-deletion-archive").empty());
}

TEST(RepositoryProfile, PublicShareStateEntries) {
  struct Case {
    const char* name;
    toolAccess access;
    const char* state_root;
    std::vector<Path> want;
  };
  // The results group adds the share root only when it lies outside /var/results, whereas the
  // share group adds it wherever it lies. A path inside therefore gives no entry or one, and a
  // path outside gives one or two. In the third row both groups contribute "rwc", so the same
  // entry is expected twice. An empty share root silences both groups.
  const Case cases[] = {
      {"inside results, results only", {.needRepoResults = true}, "/var/results/public-shares", {}},
      {"inside results, state asked",
       {.needRepoResults = true, .needPublicShareState = true},
       "/var/results/public-shares",
       {{"public-share-state", "/var/results/public-shares", "r"}}},
      {"outside results, both",
       {.needRepoResults = true, .needPublicShareState = true, .publicShareStateWrite = true},
       "/srv/shares",
       {{"public-share-state", "/srv/shares", "rwc"},
        {"public-share-state", "/srv/shares", "rwc"}}},
      {"outside results, results only",
       {.needRepoResults = true},
       "/srv/shares",
       {{"public-share-state", "/srv/shares", "rwc"}}},
      {"disabled shares", {.needRepoResults = true, .needPublicShareState = true}, "", {}},
  };
  for (const Case& c : cases) {
    toolAccess access = c.access;
    access.name = "torvex-test/shares";
    const Profile p = repositoryProfile("/var/onb", access, {}, "/var/results", "", c.state_root);
    EXPECT_EQ(WithLabel(p, "public-share-state"), c.want) << c.name;
  }
}

TEST(RepositoryProfile, CapacityWriterGateRoot) {
  const toolAccess access{.name = "torvex-test/gate", .needCapacityWriter = true};
  activation::Config a;
  // An unset root and a relative one must both fall back to the onboarding root, for both gate
  // entries.
  for (const char* root : {"", "relative/act"}) {
    a.Root = root;
    const Profile p = repositoryProfile("/var/onb", access, a, "", "", "");
    EXPECT_EQ(WithLabel(p, "capacity-writer-completion")[0].Name,
              "/var/onb/capacity-active-writers")
        << root;
    EXPECT_EQ(WithLabel(p, "state-observation-completion")[0].Name, "/var/onb/state-observation");
  }
  // An absolute root is used even with a trailing slash, and the join leaves no doubled slash in
  // the path.
  a.Root = "/var/act/";
  const Profile p = repositoryProfile("/var/onb", access, a, "", "", "");
  EXPECT_EQ(WithLabel(p, "capacity-writer-completion")[0].Name, "/var/act/capacity-active-writers");
}

TEST(RepositoryProfile, ActivationFileParents) {
  activation::Config a = Activation();
  // The reverse of the default layout: the key file moves outside the root and both authz files
  // lie below it. Only the key file's parent may get an entry; /var/act/conf is covered although
  // it is a subdirectory.
  a.AuthorizedKeysFile = "/etc/ssh/torvex/authorized_keys";
  a.AuthzFile = "/var/act/conf/authz";
  a.DataAuthzFile = "/var/act/data-authz";
  const toolAccess access{.name = "torvex-test/act", .needActivation = true};
  const Profile p = repositoryProfile("/var/onb", access, a, "", "", "");
  EXPECT_EQ(Entries(p), (std::vector<std::string>{"lock:rw", "activation:rwc",
                                                  "client-authorized-keys-parent:rwc",
                                                  "client-authorized-keys:rwc", "service-authz:rwc",
                                                  "session-root:rwc", "data-authz:rwc"}));
  EXPECT_EQ(WithLabel(p, "client-authorized-keys-parent")[0].Name, "/etc/ssh/torvex");
}

TEST(RepositoryProfile, RepositoryDataNeedsItsRoot) {
  toolAccess access = kAdminRepoCheckStateAccess;
  access.svnAdminBinary = "/usr/bin/svnadmin";
  access.svnLookBinary = "/usr/bin/svnlook";
  // Both program paths are set, yet the empty repository root must keep the whole group out.
  EXPECT_TRUE(
      WithLabel(repositoryProfile("/var/onb", access, Activation(), "", "", ""), "repositories")
          .empty());

  access.repositoryRoot = "/srv/repos";
  // The authz file's parent is the repository root itself, which counts as covered, so no parent
  // entry is expected.
  access.repositoryAuthz = "/srv/repos/authz";
  Profile p = repositoryProfile("/var/onb", access, Activation(), "", "", "");
  EXPECT_EQ(WithLabel(p, "repositories").size(), 1u);
  EXPECT_TRUE(WithLabel(p, "repository-authz-parent").empty());
  EXPECT_EQ(WithLabel(p, "svnlook").size(), 1u);

  // svnlook needs both the inspection flag and a program path. First the flag is cleared with the
  // path present, then the path is cleared with the flag restored; each time the entry must
  // vanish.
  access.needRepoInspection = false;
  p = repositoryProfile("/var/onb", access, Activation(), "", "", "");
  EXPECT_TRUE(WithLabel(p, "svnlook").empty());
  access.needRepoInspection = true;
  access.svnLookBinary.clear();
  p = repositoryProfile("/var/onb", access, Activation(), "", "", "");
  EXPECT_TRUE(WithLabel(p, "svnlook").empty());
}

// The derivation checks nothing; the profile check catches what is missing.
TEST(RepositoryProfile, MissingSettingsAreCaughtByTheCheck) {
  // A default activation config leaves its paths empty. They still become entries, and the
  // validation names the profile but not the path in its message.
  const Profile no_activation =
      repositoryProfile("/var/onb", kAdminClientRevokeAccess, {}, "", "", "");
  EXPECT_EQ(obsandbox::Validate(no_activation).text(),
            "sandbox profile torvex-admin/client-revoke contains an invalid path");

  // Joining an empty root yields the relative name .toolchain.lock, which the validation refuses
  // as a path.
  const Profile no_root = repositoryProfile("", kAdminTicketListAccess, {}, "", "", "");
  EXPECT_EQ(no_root.Paths.front().Name, ".toolchain.lock");
  EXPECT_EQ(obsandbox::Validate(no_root).text(),
            "sandbox profile torvex-admin/ticket-list contains an invalid path");

  // Setting the repository root lets the data group through, and that group adds svnadmin and
  // repository-authz even when their paths are empty.
  toolAccess partial = kAdminRepoActivateAccess;
  partial.repositoryRoot = "/srv/repos";  // no svnadmin, no data authz file
  EXPECT_TRUE(obsandbox::Validate(
      repositoryProfile("/var/onb", partial, Activation(), "/var/results", "", "")));
}

TEST(RepositoryProfile, DefaultSandboxOperations) {
  // Goes through the replaceable function objects and relies on their defaults, so a test that
  // swaps one has to restore it.
  const Profile p = repositoryProfile("/var/onb", kWorkerDeployAccess, Activation(), "", "", "");
  // Empty promises are accepted at the beginning but refused when narrowing, which must name what
  // is kept.
  EXPECT_FALSE(sandboxBegin(""));
  EXPECT_EQ(sandboxNarrow("").text(), "runtime pledge requires promises");
  EXPECT_FALSE(sandboxNarrow("stdio"));
  EXPECT_FALSE(sandboxApply(p));
  EXPECT_FALSE(sandboxApplyForExec(p, obsandbox::kExecPromises));
  // The profile is the one accepted just above, so the refusal comes from the empty exec promises
  // alone.
  EXPECT_EQ(sandboxApplyForExec(p, "").text(), "sandbox profile name and promises are required");
}

}  // namespace
}  // namespace torvex::servertool
