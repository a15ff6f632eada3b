// scripts/release publishing this build into a new FSFS repository, served
// by svnserve on loopback and installed by the built torvex-install (with
// the test signing key embedded) on a scratch host: the first install and
// an upgrade to a second publication succeed, every file lands with the
// manifest's content, mode and owners, and the host's sshd takes the
// shipped fragment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "tests/harness/release_build.hpp"
#include "tests/harness/release_repository.hpp"
#include "tests/harness/scratch_host.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
namespace mf = serverinstall::manifest;

// Runs on the scratch host with the shared directory as $1, the installer as $2 and a free port as
// $3. It does not stop at failures; it prints tagged lines (GOT, RUNS, ALIAS, TUNNEL, CRON, LOGIN)
// that the test searches for afterwards. The order counts: r1 must be installed before its files
// are measured and its sshd settings tried, and r2 comes last so that it is an upgrade.
constexpr char kInstall[] = R"SH(
F="$1"; I="$2"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
step() { echo "== $1"; shift; "$@" 2>&1; echo "EXIT $?"; }
step check "$I" $C --check
step apply1 "$I" $C --apply --yes r1
while read -r t _; do
  echo "GOT $t $(sha256sum < "$t" | cut -d' ' -f1) $(stat -c '%a %U %G' "$t")"
done < "$F/r1.files"
/usr/local/sbin/torvex-install -h >/dev/null 2>&1; echo "RUNS $?"
step sshd-test sshd -t
state=$(id -u _torvex-state)
for u in _torvex-client _torvex-data _torvex-tunnel _torvex-onboard _torvex-recovery; do
  [ "$(id -u $u)" = "$state" ] && echo "ALIAS $u"
done
sshd -T -C user=_torvex-tunnel,host=x,addr=127.0.0.1 | grep '^forcecommand ' | sed 's/^/TUNNEL /'
crontab -u _torvex-state -l | sed 's/^/CRON /'
# The installed sshd with one client key line, as the activation manager
# writes them: the key opens the client doors only, and runs its command.
ssh-keygen -q -t ed25519 -N "" -C "" -f "$F/client-key"
K=/var/torvex/activation/authorized_keys
echo "restrict,command=\"/bin/echo client-door\" $(cat "$F/client-key.pub") torvex:c1" > "$K"
chown _torvex-state:_torvex-state "$K"
chmod 0600 "$K"
mkdir -p /run/sshd
/usr/sbin/sshd -D -E "$F/sshd.log" -o ListenAddress=127.0.0.1 -p "$3" &
sshd=$!
for i in $(seq 100); do ssh-keyscan -p "$3" 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
for u in _torvex-client _torvex-data _torvex-tunnel _torvex-onboard _torvex-recovery; do
  got=$(timeout 20 ssh -F /dev/null -i "$F/client-key" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p "$3" "$u@127.0.0.1" 'echo SHELL' 2>/dev/null)
  echo "LOGIN $u $? $got"
done
kill $sshd
sed "s/^/SSHD /" "$F/sshd.log"
step apply2 "$I" $C --apply --yes r2
)SH";

// The output of one step: from its "== name" line to its EXIT line.
std::string StepOutput(const std::string& out, const std::string& name) {
  // A step that was never reached gives an empty string, so the checks on it fail. For "== check",
  // some output and "EXIT 0", the result runs through "EXIT 0" without its newline, which is why
  // callers test for the ending "\nEXIT 0". A silent step works too, as the header's own newline
  // starts the match.
  const std::size_t start = out.find("== " + name + "\n");
  if (start == std::string::npos) return std::string();
  const std::size_t end = out.find("\nEXIT ", start);
  return out.substr(start, out.find('\n', end + 1) - start);
}

struct ScriptRun {
  // Stays -1 when the script could not be run to an exit code; the output then holds the error
  // text.
  int status = -1;
  std::string output;
};

class ReleaseScriptE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("release-script-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    auto [code, out] = e2e::PrepareScratchHost(dir_);
    ASSERT_EQ(code, 0) << out;
    // svnserve serves root, with the repository below it as "release". home is the script's HOME
    // and must still be empty after the refusals.
    fs::create_directory(dir_ + "/root");
    fs::create_directory(dir_ + "/home");
    key_ = std::string(TORVEX_RELEASE_KEY_DIR) + "/release.sec";
  }
  void TearDown() override {
    // The daemon serves files from dir_, so it has to be gone before the directory is removed.
    svnserve_.reset();
    fs::remove_all(dir_);
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Repo() const { return dir_ + "/root/release"; }

  // Runs the release script and returns its exit code with its output. The caller's arguments
  // follow the default --build, so a case can pass a second --build to point the script at another
  // directory.
  ScriptRun Release(const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.path = TORVEX_RELEASE_SCRIPT;
    cmd.args = {"--build", TORVEX_BUILD_DIR};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // The environment is given in full. Pointing TMPDIR and HOME into dir_ makes leftover staging
    // directories and stray files visible to the tests.
    cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "TMPDIR=" + dir_, "HOME=" + dir_ + "/home"};
    cmd.stdout_to = base::Output::Capture(1 << 20);
    cmd.stderr_to = base::Output::Capture(1 << 20);
    cmd.own_process_group = true;
    // Stripping and committing the build takes seconds.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    base::Result<base::CommandResult> r = cmd.run(ctx);
    if (!r) return {-1, r.error().text()};
    // Standard error is appended after standard output, not interleaved. A check on the end of the
    // output therefore also fails if the script prints its result and then leaves anything on
    // standard error.
    return {r->state.exit_code, r->stdout_data + r->stderr_data};
  }

  // The manifest of `id` as published, and "<target> <sha256> <mode> root
  // <group>" per file, targets resolved as the installer's defaults.
  mf::Manifest Published(const std::string& id) {
    base::Result<std::string> text =
        e2e::Tool("svn", {"cat", "file://" + Repo() + "/releases/" + id + "/linux-amd64/manifest.json"});
    EXPECT_TRUE(text) << text.error().text();
    base::Result<mf::Manifest> m = mf::Parse(text ? *text : "");
    EXPECT_TRUE(m) << m.error().text();
    // The expectations above do not stop the test. A failed read or parse yields an empty
    // manifest, and the caller's file checks then fail as well.
    return m ? *m : mf::Manifest{};
  }

  std::string dir_;
  std::string key_;
  std::unique_ptr<e2e::Daemon> svnserve_;
};

// Builds the line the host script prints after "GOT ": path, hash, mode, owner and group,
// separated by single spaces.
std::string Expected(const mf::File& f) {
  // install.conf sets no directories, so these must equal the installer's defaults; otherwise the
  // script would look for the files in the wrong places.
  const mf::Dirs dirs{"/usr/local/sbin", "/usr/local/libexec", "/etc/torvex", "/etc/ssh/sshd_config.d",
                      "/etc/ssh", "/etc"};
  std::ostringstream mode;
  // Turns the manifest's octal text into the form stat prints: "0755" is parsed as 493 and written
  // back as "755", while "4550" keeps all four digits.
  mode << std::oct << std::stoi(f.mode, nullptr, 8);
  return mf::ResolveTarget(f.target, dirs) + " " + f.sha256 + " " + mode.str() + " " + f.owner + " " + f.group;
}

TEST_F(ReleaseScriptE2ETest, PublishedReleasesInstallAndUpgrade) {
  ScriptRun first = Release({"--key", key_, "--repo", Repo()});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(first.output.ends_with("published r1 sequence 1 revision 1 file://" + Repo() + "\n"))
      << first.output;
  // Both releases are published before anything is installed, so the host can be shown r2 as
  // available while it installs r1.
  ScriptRun second = Release({"--key", key_, "--repo", Repo()});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(second.output.ends_with("published r2 sequence 2 revision 2 file://" + Repo() + "\n"))
      << second.output;

  const mf::Manifest m = Published("r1");
  std::set<std::string> targets;
  std::string files;
  for (const mf::File& f : m.files) {
    targets.insert(f.target);
    files += Expected(f) + "\n";
  }
  for (const char* program :
       {"{sbin_dir}/torvex-admin", "{sbin_dir}/torvex-operation", "{sbin_dir}/torvex-install",
        "{sbin_dir}/torvex-rotate", "{libexec_dir}/torvex/torvex-onboard",
        "{libexec_dir}/torvex/torvex-bootstrap-entry", "{libexec_dir}/torvex/torvex-mail",
        "{libexec_dir}/torvex/torvex-entry", "{libexec_dir}/torvex/torvex-worker",
        "{libexec_dir}/torvex/torvex-service-wc-corrector", "{libexec_dir}/torvex/torvex-client-entry",
        "{libexec_dir}/torvex/torvex-mobile-v1", "{libexec_dir}/torvex/torvex-recovery-entry",
        "{libexec_dir}/torvex/torvex-public-authority", "{libexec_dir}/torvex/torvex-links",
        "{libexec_dir}/torvex/torvex-serving-state", "{libexec_dir}/torvex/torvex-ssh-auth",
        "{libexec_dir}/torvex/pam_torvex_tunnel.so", "{sshd_conf_dir}/torvex.conf",
        "{sysconf_dir}/capacity-alerts.example.json"}) {
    EXPECT_EQ(targets.count(program), 1U) << program;
  }
  // The list above has 20 different targets, so this count also proves that the manifest ships
  // nothing else.
  EXPECT_EQ(m.files.size(), 20U);
  // The script takes only the path from each of these lines and measures hash, mode and owners on
  // the host itself, so a GOT line is a real observation and not an echo of the manifest.
  Write(dir_ + "/r1.files", files);
  base::Result<std::string> shipped =
      e2e::Tool("svn", {"cat", "file://" + Repo() + "/releases/r1/linux-amd64/conf/torvex.conf"});
  ASSERT_TRUE(shipped) << shipped.error().text();
  base::Result<std::string> fragment = e2e::SshdFragment();
  ASSERT_TRUE(fragment) << fragment.error().text();
  // The published fragment must be the same text the harness supplies, byte for byte.
  EXPECT_EQ(*shipped, *fragment);

  base::Result<std::unique_ptr<e2e::Daemon>> svnserve = e2e::StartSvnserve(dir_ + "/root");
  ASSERT_TRUE(svnserve) << svnserve.error().text();
  svnserve_ = std::move(*svnserve);
  // interactive = no lets the installer run without a terminal. The URL ends in /release because
  // svnserve's root is the directory above the repository.
  Write(dir_ + "/install.conf", "[repo]\nurl = svn://127.0.0.1:" + std::to_string(svnserve_->port()) +
                                    "/release\nsvn = /usr/bin/svn\n[policy]\ninteractive = no\n");

  // Picked here and handed to the script, which uses it for the host's own sshd, separate from the
  // port svnserve listens on.
  base::Result<int> port = e2e::FreePort();
  ASSERT_TRUE(port) << port.error().text();
  auto [code, out] = e2e::RunOnScratchHost(dir_, kInstall, {TORVEX_INSTALL_TESTKEY, std::to_string(*port)}, 600);
  ASSERT_EQ(code, 0) << out;
  const std::string check = StepOutput(out, "check");
  // With no release named, the check follows the channel to r2 and still reports nothing
  // installed. The first apply names r1 explicitly to leave room for the upgrade.
  EXPECT_NE(check.find("[UP] installed=- available=r2"), std::string::npos) << check;
  const std::string apply1 = StepOutput(out, "apply1");
  EXPECT_NE(apply1.find("\n[UP] installed release=r1 files=20\n"), std::string::npos) << apply1;
  EXPECT_TRUE(apply1.ends_with("\nEXIT 0")) << apply1;
  std::istringstream want(files);
  // Each line must match as a whole up to its newline, so a wrong hash, mode, owner or group on
  // any file fails here.
  for (std::string line; std::getline(want, line);) {
    EXPECT_NE(out.find("GOT " + line + "\n"), std::string::npos) << line;
  }
  // Only the worker and the setuid corrector are limited to the state group.
  for (const auto& [program, meta] : {std::pair<std::string, std::string>{"sbin/torvex-install", "755 root root"},
                                      {"libexec/torvex/torvex-worker", "750 root _torvex-state"},
                                      {"libexec/torvex/torvex-service-wc-corrector", "4550 root _torvex-state"},
                                      {"libexec/torvex/pam_torvex_tunnel.so", "644 root root"}}) {
    // The space after the path keeps it from matching a longer file name with the same beginning.
    const std::size_t at = out.find("GOT /usr/local/" + program + " ");
    ASSERT_NE(at, std::string::npos) << program;
    std::istringstream got(out.substr(at, out.find('\n', at) - at));
    std::string word, path, sha256, mode, owner, group;
    got >> word >> path >> sha256 >> mode >> owner >> group;
    // These literals check the manifest's own metadata, which the comparison above takes for
    // granted. In 4550 the leading 4 is the setuid bit, and the rest lets only root and the group
    // read and run the file.
    EXPECT_EQ(mode + " " + owner + " " + group, meta) << program;
  }
  // ALIAS is printed for an account whose numeric user ID equals that of _torvex-state. The TUNNEL
  // line comes from sshd's effective settings for that user, so it shows that the installed
  // fragment is really in force.
  for (const char* line :
       {"RUNS 0", "ALIAS _torvex-client", "ALIAS _torvex-data", "ALIAS _torvex-tunnel", "ALIAS _torvex-onboard",
        "ALIAS _torvex-recovery", "TUNNEL forcecommand /usr/local/libexec/torvex/torvex-entry",
        "CRON * * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' alert capacity "
        "--scheduled # torvex-capacity-v1"}) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  EXPECT_TRUE(StepOutput(out, "sshd-test").ends_with("\nEXIT 0")) << StepOutput(out, "sshd-test");
  // The client asks to run "echo SHELL", so "client-door" with status 0 shows that the key's
  // forced command ran instead. 255 is ssh's own failure status; the output is then empty, which
  // leaves the trailing space in the expected line.
  for (const char* line : {"LOGIN _torvex-client 0 client-door", "LOGIN _torvex-data 0 client-door",
                           "LOGIN _torvex-tunnel 255 ", "LOGIN _torvex-onboard 255 ",
                           "LOGIN _torvex-recovery 255 "}) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  const std::string apply2 = StepOutput(out, "apply2");
  EXPECT_NE(apply2.find("\n[UP] installed release=r2 files=20\n"), std::string::npos) << apply2;
  EXPECT_TRUE(apply2.ends_with("\nEXIT 0")) << apply2;
  // The script's complete output is printed only after a failure, since the messages above mostly
  // show single steps.
  if (HasFailure()) std::cerr << out;
}

TEST_F(ReleaseScriptE2ETest, TheDefaultSequenceFollowsTheChannel) {
  for (const auto& [args, last] : {
           // The cases share one repository and build on each other. The first publication is r1,
           // the second sets sequence 10 and its own id, and the third derives 11 and "r11" from
           // that 10. The revision simply counts commits, so it reads 3 there. The trailing space
           // keeps "revision 1 " from matching a longer number.
           std::pair<std::vector<std::string>, std::string>{{}, "published r1 sequence 1 revision 1 "},
           {{"--sequence", "10", "--id", "ten"}, "published ten sequence 10 revision 2 "},
           {{}, "published r11 sequence 11 revision 3 "},
       }) {
    std::vector<std::string> all = {"--key", key_, "--repo", Repo()};
    all.insert(all.end(), args.begin(), args.end());
    ScriptRun r = Release(all);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(last), std::string::npos) << r.output;
  }
}

TEST_F(ReleaseScriptE2ETest, RefusesWithoutCommittingAnything) {
  // This publication gives the duplicate-id case something to collide with and fixes the
  // repository at revision 1.
  ASSERT_EQ(Release({"--key", key_, "--repo", Repo()}).status, 0);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--key", key_, "--repo", Repo(), "--id", "r1"}, "release: release r1 is already in file://"},
      {{"--key", key_, "--repo", Repo(), "--id", ".hidden"}, "release: release id .hidden is not an identifier"},
      {{"--key", key_, "--repo", Repo(), "--sequence", "0"}, "release: --sequence must be a positive number"},
      {{"--key", dir_ + "/no-such.sec", "--repo", Repo()}, "release: no secret key file "},
      {{"--repo", Repo()}, "usage: scripts/release --key"},
      {{"--key", key_, "--repo", Repo(), "--build", dir_}, "torvex-release-manifest is missing"},
  };
  for (const auto& c : cases) {
    ScriptRun r = Release(c.args);
    EXPECT_NE(r.status, 0) << c.message;
    // The message is checked as well as the status, because a script that never ran would also
    // report a status other than 0.
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  base::Result<std::string> youngest = e2e::Tool("svnlook", {"youngest", Repo()});
  ASSERT_TRUE(youngest) << youngest.error().text();
  // Still revision 1 after all six refusals, so none of them committed anything, not even partly.
  EXPECT_EQ(*youngest, "1\n");
  // Each run cleans up its staging directory and leaves the caller's home
  // alone.
  EXPECT_TRUE(fs::is_empty(dir_ + "/home"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("torvex-release.")) << e.path();
  }
}

}  // namespace
}  // namespace torvex
