// The installer's host changes on a scratch host (tests/harness/scratch_host).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "tests/harness/scratch_host.hpp"

namespace torvex {
namespace {

// The driver path is a macro holding a string literal, so it is pasted between the two raw strings
// when the file is compiled. $1 becomes F, and its bin directory leads PATH so programs there win
// over the system's. Steps tag their output with a word such as STAT or FOREIGN, and those written
// as "command && echo WORD" print the word only when the command succeeded, so a missing word
// means refusal. Order matters: the file kept is made between the two installs, and onboarding is
// swapped for a link only after its STAT line has been printed.
constexpr char kBody[] = R"SH(
F="$1"
D=")SH" TORVEX_INSTALL_HOST_DRIVER R"SH("
P="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
as_state() { setpriv --reuid=_torvex-state --regid=_torvex-state --init-groups env -i PATH=/usr/bin:/bin sh -c "$1"; }
"$D" system-tasks "$P"
echo "UUID-FIRST $(cat /var/torvex/service-repo/db/uuid | head -1)"
as_state 'touch /var/torvex/service-wc/kept'
echo RERUN
"$D" system-tasks "$P"
echo "UUID-RERUN $(cat /var/torvex/service-repo/db/uuid | head -1)"
[ -f /var/torvex/service-wc/kept ] && echo WC_KEPT
echo "FSTYPE $(cat /var/torvex/service-repo/db/fs-type)"
as_state 'svn info --non-interactive --show-item repos-root-url /var/torvex/service-wc' | sed 's/^/WCROOT /'
as_state 'svnadmin verify -q /var/torvex/service-repo && echo REPO_VERIFIED'
as_state 'touch /var/torvex/repos/t /var/torvex/results/t && echo DATA_WRITABLE'
ls -A /var/torvex | sed 's/^/VARTORVEX /'
find /var/torvex/service-repo /var/torvex/service-wc ! -user _torvex-state | sed 's/^/FOREIGN /'
for p in /var/torvex /var/torvex/onboarding /var/torvex/onboarding/tickets \
  /var/torvex/onboarding/operations /var/torvex/onboarding/audit /var/torvex/activation \
  /var/torvex/activation/records /var/torvex/activation/proofs /var/torvex/sessions /etc/torvex \
  /var/torvex/onboarding/.toolchain.lock /etc/torvex/otp.pepper /etc/torvex/worker_ed25519 \
  /etc/torvex/worker_ed25519.pub /etc/ssh/sshd_config /etc/ssh/sshd_config.torvex-before-install \
  /var/torvex-downloads /var/torvex-downloads/authority /var/torvex-downloads/cache \
  /var/torvex-downloads/intake /var/torvex/repos /var/torvex/results /var/torvex/service-repo \
  /var/torvex/service-wc /var/empty; do
  stat -c 'STAT %n %a %U %G' "$p"
done
ls -A /var/empty | sed 's/^/INHOME /' 
for u in _torvex-state _torvex-onboard _torvex-tunnel _torvex-client _torvex-data _torvex-recovery _torvex-links; do
  echo "PASSWD $(getent passwd $u | cut -d: -f1,3,4,7) $(getent shadow $u | cut -d: -f2) $(id -Gn $u)"
done
echo "INCLUDES $(grep -c '^Include /etc/ssh/sshd_config.d/\*.conf$' /etc/ssh/sshd_config)"
/usr/sbin/sshd -t && echo SSHD_T_OK
as_state 'mkdir -p /var/torvex-downloads/authority && touch /var/torvex-downloads/authority/t && echo STAGED'
as_state 'mkdir /var/torvex-downloads/other 2>/dev/null && echo OTHER'
setpriv --reuid=_torvex-links --regid=_torvex-links --init-groups env -i PATH=/usr/bin:/bin \
  sh -c 'mkdir /var/torvex-downloads/intake/u && echo RECEIVED'
as_state 'rmdir /var/torvex-downloads/intake/u && echo REAPED'
as_state 'touch /etc/torvex/x 2>/dev/null && echo CREATED; mv /etc/torvex/otp.pepper /etc/torvex/y 2>/dev/null && echo RENAMED; ls /etc/torvex >/dev/null && echo LISTED'
mkdir /var/target
chmod 0755 /var/target
as_state 'rm -rf /var/torvex/onboarding && ln -s /var/target /var/torvex/onboarding'
"$D" state-dirs "$P"
stat -c 'TARGET %a %U' /var/target
ls -A /var/target | sed 's/^/INTARGET /'
"$D" cron-ensure "$P"
"$D" cron-ensure "$P"
crontab -u _torvex-state -l | sed 's/^/CRON /'
sed 's/^/CALL /' "$F/calls"
)SH";

// Gives each test its own scratch directory, since gtest builds a new fixture object per test.
// Accounts, crontabs or call logs kept under it by one test therefore cannot reach the next.
class InstallHostTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp at once, and gtest then skips the test body but still
  // runs TearDown. dir_ is assigned before the host is prepared so that the directory is removed
  // even when PrepareScratchHost fails.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("install-host-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    auto [code, out] = e2e::PrepareScratchHost(dir_);
    // The captured output is the only account of what went wrong during preparation, so it is
    // attached to the failure.
    ASSERT_EQ(code, 0) << out;
  }
  // This overload of remove_all throws when something cannot be deleted, which gtest reports as a
  // failure of the test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Handed to both harness calls. The crontab test also builds expected text from it, because its
  // script puts files below the same directory.
  std::string dir_;
};

// Installs twice on a host without the accounts, then reads everything from one transcript: what
// was created, who owns it, what each account may do, and how a planted link and the crontab are
// handled. The expectations are mostly independent, so one run can report several failures.
TEST_F(InstallHostTest, FirstInstallOnAnEmptyHost) {
  auto [code, out] = e2e::RunOnScratchHost(dir_, kBody);
  ASSERT_EQ(code, 0) << out;
  // Matches the end of a line but not its start: "INCLUDES 1" is not satisfied by "INCLUDES 10",
  // yet a longer line ending in the same text would match. Keep the tags distinct for that reason.
  // The capture names out again because a structured binding cannot be captured by plain reference
  // before C++20.
  auto has = [&out = out](const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("[SYS] users created: [_torvex-state _torvex-onboard _torvex-tunnel "
                  "_torvex-client _torvex-data _torvex-recovery _torvex-links]"))
      << out;
  EXPECT_TRUE(has("[SYS] groups created: [_torvex-public]")) << out;
  // Marks where the second install's output begins. The search for the empty user list starts
  // here, so nothing printed by the first install can satisfy it.
  const std::size_t rerun = out.find("RERUN\n");
  ASSERT_NE(rerun, std::string::npos) << out;
  EXPECT_NE(out.find("[SYS] users created: []\n", rerun), std::string::npos) << out;
  EXPECT_TRUE(has("BACKUP /etc/ssh/sshd_config.torvex-before-install")) << out;
  // STAT lines read path, octal mode, user, group. stat puts special bits in a leading digit, so
  // 4755 on sshd_config and on its backup includes the setuid bit, and a copy that dropped it
  // would show 755. The loop checks that each line is present, not the order in which the lines
  // came.
  for (const char* line : {
           "STAT /var/torvex 700 _torvex-state root",
           "STAT /var/torvex/onboarding 700 _torvex-state root",
           "STAT /var/torvex/onboarding/tickets 700 _torvex-state root",
           "STAT /var/torvex/onboarding/operations 700 _torvex-state root",
           "STAT /var/torvex/onboarding/audit 700 _torvex-state root",
           "STAT /var/torvex/activation 700 _torvex-state root",
           "STAT /var/torvex/activation/records 700 _torvex-state root",
           "STAT /var/torvex/activation/proofs 700 _torvex-state root",
           "STAT /var/torvex/sessions 700 _torvex-state root",
           "STAT /etc/torvex 750 root _torvex-public",
           "STAT /var/torvex/onboarding/.toolchain.lock 600 _torvex-state root",
           "STAT /etc/torvex/otp.pepper 600 _torvex-state _torvex-state",
           "STAT /etc/torvex/worker_ed25519 600 _torvex-state _torvex-state",
           "STAT /etc/torvex/worker_ed25519.pub 644 _torvex-state _torvex-state",
           "STAT /etc/ssh/sshd_config 4755 root root",
           "STAT /etc/ssh/sshd_config.torvex-before-install 4755 root root",
           "STAT /var/torvex-downloads 755 root root",
           "STAT /var/torvex-downloads/authority 700 _torvex-state root",
           "STAT /var/torvex-downloads/cache 700 _torvex-links root",
           "STAT /var/torvex-downloads/intake 770 _torvex-links _torvex-public",
           "STAT /var/torvex/repos 700 _torvex-state _torvex-state",
           "STAT /var/torvex/results 700 _torvex-state _torvex-state",
           "STAT /var/torvex/service-repo 700 _torvex-state _torvex-state",
           "STAT /var/torvex/service-wc 700 _torvex-state _torvex-state",
           "STAT /var/empty 755 root root",
           "[SYS] server data ready",
           "FSTYPE fsfs",
           "WCROOT file:///var/torvex/service-repo",
           "REPO_VERIFIED",
           "DATA_WRITABLE",
           "WC_KEPT",
           "STAGED",
           "RECEIVED",
           "REAPED",
           "INCLUDES 1",
           "SSHD_T_OK",
           "LISTED",
           "CALL systemctl cat ssh.service",
           "CALL systemctl is-active --quiet ssh",
           "CALL systemctl reload ssh",
       }) {
    EXPECT_TRUE(has(line)) << line << "\n" << out;
  }
  // /etc/torvex is 750 with root as owner and _torvex-public as group. A member can list it, hence
  // LISTED above, but has no write permission, so the state account's touch must fail and CREATED
  // must not appear.
  EXPECT_FALSE(has("CREATED")) << out;
  // /var/torvex-downloads itself belongs to root with mode 755. The state account can work inside
  // authority, which it owns, but cannot add a sibling directory.
  EXPECT_FALSE(has("OTHER")) << out;
  // The script prints a FOREIGN line for each path in the repository or working copy that the
  // state account does not own. The path cannot be known beforehand, so the tag alone is searched
  // for.
  EXPECT_EQ(out.find("FOREIGN "), std::string::npos) << out;
  EXPECT_EQ(out.find("INHOME "), std::string::npos) << out;
  // Only the data and state directories are left in /var/torvex.
  EXPECT_EQ(out.find("VARTORVEX ."), std::string::npos) << out;
  // A rerun finds the service repository and leaves it as it is.
  std::smatch uuid;
  // Fatal on purpose: uuid[1] is read on the next line and would hold nothing without a match.
  ASSERT_TRUE(std::regex_search(out, uuid, std::regex("UUID-FIRST ([0-9a-f-]{36})\n"))) << out;
  EXPECT_TRUE(has("UUID-RERUN " + uuid[1].str())) << out;
  // The state account owns otp.pepper, but renaming a file needs write permission on its
  // directory, not on the file. This shows that the directory's mode protects the entry even from
  // the file's owner.
  EXPECT_FALSE(has("RENAMED")) << out;
  // Shared uid and gid for the login names, a shell and a locked password
  // for them, no shell for the service accounts, everyone in the group.
  std::istringstream lines(out);
  // Filled from the _torvex-state row and compared with later rows. The script's loop must
  // therefore keep that account first; otherwise the login names would be compared with an empty
  // string.
  std::string line, state_ids;
  int accounts = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("PASSWD ", 0) != 0) continue;
    ++accounts;
    // Skips the seven characters of "PASSWD ". What remains is name:uid:gid:shell, then the
    // password field, then the group names, which getline takes as one piece because their number
    // varies.
    std::istringstream f(line.substr(7));
    std::string entry, password, groups;
    f >> entry >> password;
    std::getline(f, groups);
    const std::string name = entry.substr(0, entry.find(':'));
    // Takes what lies between the first and the last colon. For
    // "_torvex-state:998:998:/usr/sbin/nologin" the name has 13 characters and the last colon is
    // at 21, so substr(14, 7) gives "998:998".
    const std::string ids = entry.substr(name.size() + 1, entry.rfind(':') - name.size() - 1);
    const std::string shell = entry.substr(entry.rfind(':') + 1);
    EXPECT_NE(groups.find("_torvex-public"), std::string::npos) << line;
    if (name == "_torvex-state") state_ids = ids;
    if (name == "_torvex-state" || name == "_torvex-links") {
      EXPECT_EQ(shell, "/usr/sbin/nologin") << line;
      EXPECT_NE(password, "*") << line;
    } else {
      // The login names are further names for the state account's uid and gid, so files made under
      // any of them belong to the same user.
      EXPECT_EQ(ids, state_ids) << line;
      EXPECT_EQ(shell, "/bin/sh") << line;
      EXPECT_EQ(password, "*") << line;
    }
    if (name == "_torvex-links") {
      // The link service needs a uid and gid pair of its own; with the shared pair, the 700 modes
      // on cache and authority would not keep the two services apart.
      EXPECT_NE(ids, state_ids) << line;
    }
  }
  // Guards the loop above, which would pass without checking anything if the transcript held no
  // PASSWD rows.
  EXPECT_EQ(accounts, 7) << out;
  // The planted link is refused and its target left as it was.
  EXPECT_TRUE(has("ERROR: setup /var/torvex/onboarding: open /var/torvex/onboarding: Not a directory"))
      << out;
  // The script made /var/target as root with mode 0755. Had the directory setup followed the link,
  // the target would show the 700 mode and state owner given to onboarding, or contain new
  // subdirectories.
  EXPECT_TRUE(has("TARGET 755 root")) << out;
  EXPECT_EQ(out.find("INTARGET "), std::string::npos) << out;
  EXPECT_TRUE(has("CRON * * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' "
                  "alert capacity --scheduled # torvex-capacity-v1"))
      << out;
  // The host's own files were never touched.
  EXPECT_FALSE(std::filesystem::exists("/etc/ssh/sshd_config.torvex-before-install"));
}

constexpr char kCases[] = R"SH(
F="$1"
D=")SH" TORVEX_INSTALL_HOST_DRIVER R"SH("
P="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
cat > "$F/bin/systemctl" <<STANDIN
#!/bin/sh
echo "systemctl \$*" >> $F/calls
case "\$(cat $F/systemctl.mode 2>/dev/null):\$1:\$2" in
  sshd-only:cat:ssh.service|none:cat:*) exit 1;;
  inactive:is-active:*) exit 3;;
esac
exit 0
STANDIN
# A pepper already there, readable by others, is the operator's: kept.
mkdir -p /etc/torvex
printf 'operator pepper' > /etc/torvex/otp.pepper
chmod 0644 /etc/torvex/otp.pepper
# The link service's account exists already; the group does not.
useradd --system --no-create-home --shell /usr/sbin/nologin _torvex-links
echo "LINKS-BEFORE $(getent passwd _torvex-links)"
"$D" system-tasks "$P" | grep -v '^BACKUP '
echo "PEPPER $(stat -c %a /etc/torvex/otp.pepper) $(cat /etc/torvex/otp.pepper)"
echo "GROUP $(getent group _torvex-public | cut -d: -f4)"
echo "LINKS-AFTER $(getent passwd _torvex-links)"
echo "LINKS-GROUPS $(id -Gn _torvex-links)"
for mode in ssh sshd-only none inactive; do
  echo $mode > "$F/systemctl.mode"
  : > "$F/calls"
  "$D" reload "$P" | sed "s/^/RELOAD-$mode /"
  sed "s/^/CALL-$mode /" "$F/calls"
done
echo 'BogusDirective yes' > /etc/ssh/sshd_config.d/zz.conf
echo ssh > "$F/systemctl.mode"
: > "$F/calls"
"$D" reload "$P" | sed 's/^/RELOAD-broken /'
sed 's/^/CALL-broken /' "$F/calls"
rm /etc/ssh/sshd_config.d/zz.conf
# Real crontab -u: other rows and a stale marked row are merged.
printf 'MAILTO=""\n5 5 * * * /bin/true\n* * * * * /old/torvex-admin # torvex-capacity-v1\n' | crontab -u _torvex-state -
"$D" cron-ensure "$P" | sed 's/^/ENSURE1 /'
crontab -u _torvex-state -l | sed 's/^/CRON /'
before=$(stat -c %Y.%i /var/spool/cron/crontabs/_torvex-state)
sleep 1.1
"$D" cron-ensure "$P" | sed 's/^/ENSURE2 /'
[ "$before" = "$(stat -c %Y.%i /var/spool/cron/crontabs/_torvex-state)" ] && echo WROTE_ONCE
crontab -u _torvex-state -r
"$D" cron-ensure "$P" | sed 's/^/ENSURE3 /'
crontab -u _torvex-state -l | sed 's/^/EMPTYCRON /'
# The space check on a real small file system.
mkdir -p /var/small
mount -t tmpfs -o size=32m,nr_inodes=2000 tmpfs /var/small
mkdir /var/small/a /var/small/b
echo "DEVICE $(stat -c %d /var/small)"
"$D" storage "$P" | sed 's/^/SPACE /'
)SH";

// Starts from a host that already has some pieces, namely a pepper, the link account and a crontab
// with other rows, and checks that they are kept or merged. It then covers the choice of ssh unit
// and the space check.
TEST_F(InstallHostTest, SshdReloadPepperGroupAndCrontabCases) {
  auto [code, out] = e2e::RunOnScratchHost(dir_, kCases);
  ASSERT_EQ(code, 0) << out;
  auto has = [&out = out](const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  };
  // Expected both after merging into an existing crontab and after starting from none, so one
  // string serves the CRON and the EMPTYCRON check.
  const std::string cron_line =
      "* * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' alert capacity "
      "--scheduled # torvex-capacity-v1";
  // _torvex-links is absent from the created users because the script added it beforehand.
  // RELOAD-none and RELOAD-inactive also expect OK: having no unit, or one that is not running, is
  // no error, and the reload is simply left out.
  for (const std::string& line : {
           std::string("[SYS] users created: [_torvex-state _torvex-onboard _torvex-tunnel _torvex-client "
                       "_torvex-data _torvex-recovery]"),
           std::string("[SYS] groups created: [_torvex-public]"),
           std::string("PEPPER 644 operator pepper"),
           std::string("RELOAD-ssh OK"), std::string("CALL-ssh systemctl cat ssh.service"),
           std::string("CALL-ssh systemctl reload ssh"),
           std::string("RELOAD-sshd-only OK"), std::string("CALL-sshd-only systemctl cat sshd.service"),
           std::string("CALL-sshd-only systemctl reload sshd"),
           std::string("RELOAD-none OK"), std::string("CALL-none systemctl cat sshd.service"),
           std::string("RELOAD-inactive OK"), std::string("CALL-inactive systemctl is-active --quiet ssh"),
           std::string("ENSURE1 OK"), std::string("CRON MAILTO=\"\""), std::string("CRON 5 5 * * * /bin/true"),
           "CRON " + cron_line, std::string("ENSURE2 OK"), std::string("WROTE_ONCE"),
           std::string("ENSURE3 OK"), "EMPTYCRON " + cron_line,
       }) {
    EXPECT_TRUE(has(line)) << line << "\n" << out;
  }
  // The group made for the accounts lists them all, the link account that
  // existed before too; that account's own record is left as it was.
  const std::size_t group = out.find("GROUP ");
  ASSERT_NE(group, std::string::npos) << out;
  const std::string members = out.substr(group, out.find('\n', group) - group);
  for (const char* name : {"_torvex-state", "_torvex-onboard", "_torvex-tunnel", "_torvex-client",
                           "_torvex-data", "_torvex-recovery", "_torvex-links"}) {
    EXPECT_NE(members.find(name), std::string::npos) << name << " " << members;
  }
  std::smatch links;
  // The dot does not match a line feed, so the capture is the whole passwd record. Comparing it in
  // full would reveal a changed uid, home or shell.
  ASSERT_TRUE(std::regex_search(out, links, std::regex("LINKS-BEFORE (.+)\n"))) << out;
  EXPECT_TRUE(has("LINKS-AFTER " + links[1].str())) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("LINKS-GROUPS [^\n]*_torvex-public\n"))) << out;
  // The planted row carries the same torvex-capacity-v1 marker as the new one, so it must be
  // replaced and not left beside it, which would run the watch twice a minute.
  EXPECT_EQ(out.find("CRON * * * * * /old/"), std::string::npos) << out;
  // Three different reasons not to reload: no unit is found, the unit is not active, or sshd -t
  // rejects the configuration. The unit name is left out of the search so that neither ssh nor
  // sshd may be reloaded.
  for (const char* mode : {"none", "inactive", "broken"}) {
    EXPECT_EQ(out.find(std::string("CALL-") + mode + " systemctl reload"), std::string::npos) << mode << out;
  }
  // Stricter than the loop above: with a broken configuration not even a lookup is logged, so sshd
  // -t has to run before the first systemctl call.
  EXPECT_EQ(out.find("CALL-broken systemctl"), std::string::npos) << out;
  EXPECT_NE(out.find("RELOAD-broken ERROR: sshd -t: "), std::string::npos) << out;
  // One STORAGE line for the one file system holding both directories; 1 MiB
  // fits above the reserve, 64 MiB does not fit in 32.
  std::smatch m;
  // Each directory asks for half the need, and both lie on one file system, so the halves are
  // added: 524288 + 524288 = 1048576. The reserve of 16777216 bytes is 16 MiB, which makes 17 MiB
  // in total for the first check.
  const std::regex storage(
      "SPACE STORAGE filesystem=(\\S+) paths=/var/small/a,/var/small/b available_bytes=([0-9]+) "
      "required_bytes=1048576 reserve_bytes=16777216\n");
  ASSERT_TRUE(std::regex_search(out, m, storage)) << out;
  const long long available = std::stoll(m[2]);
  // The tmpfs is mounted with size=32m, so free space cannot exceed 32 MiB, and two empty
  // directories should take far less than 2 MiB. The bounds show that the figure comes from this
  // mount and not from the host's disk.
  EXPECT_GT(available, 30ll << 20) << out;
  EXPECT_LE(available, 32ll << 20) << out;
  EXPECT_TRUE(has("SPACE OK")) << out;
  EXPECT_NE(out.find("SPACE ERROR: select a larger install.public_downloads_dir for /var/small/a,/var/small/b: "),
            std::string::npos)
      << out;
  // Two halves of 32 MiB give 67108864 bytes, more than the whole mount, so this request fails
  // even before the reserve is counted.
  EXPECT_NE(out.find("required_bytes=67108864"), std::string::npos) << out;
}


// NOPROGRAM passes "$F/bin" as the entire search path, so crontab cannot be found. For OTHER, a
// wrapper named crontab comes first in the path: called as "-u user -" it changes --scheduled to
// --later on the way to the real program, and other calls, such as listing, pass through
// unchanged. What is read back then differs from what was written.
constexpr char kIncludeAndCron[] = R"SH(
F="$1"
D=")SH" TORVEX_INSTALL_HOST_DRIVER R"SH("
P="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
R='Include /etc/ssh/sshd_config.d/*.conf'
cp /etc/ssh/sshd_config "$F/plain"
# The rule between blanks and tabs counts as present.
printf '\n  \t%s \t\n' "$R" >> /etc/ssh/sshd_config
cp /etc/ssh/sshd_config "$F/blanks"
"$D" include "$P" | sed 's/^/BLANKS /'
cmp -s /etc/ssh/sshd_config "$F/blanks" && echo BLANKS_UNCHANGED
test -e /etc/ssh/sshd_config.torvex-before-install && echo BLANKS_BACKUP
/usr/sbin/sshd -t && echo BLANKS_SSHD_T_OK
# In lower case it does not: the rule is appended once, a rerun finds it.
cat "$F/plain" > /etc/ssh/sshd_config
echo 'include /etc/ssh/sshd_config.d/*.conf' >> /etc/ssh/sshd_config
cp /etc/ssh/sshd_config "$F/lower"
"$D" include "$P" | sed 's/^/LOWER1 /'
"$D" include "$P" | sed 's/^/LOWER2 /'
cmp -s /etc/ssh/sshd_config.torvex-before-install "$F/lower" && echo LOWER_BACKUP_SAME
echo "LOWER_RULES $(grep -cxF "$R" /etc/ssh/sshd_config)"
/usr/sbin/sshd -t && echo LOWER_SSHD_T_OK
# Before the state account exists: a first install plans from an empty
# crontab, a later one stops on the failed read.
"$D" cron-prepare "$P" first | sed 's/^/FIRST /'
"$D" cron-prepare "$P" later | sed 's/^/LATER /'
useradd --system --user-group --no-create-home --shell /usr/sbin/nologin _torvex-state
"$D" cron-ensure "$F/bin" | sed 's/^/NOPROGRAM /'
"$D" cron-ensure "$P" /usr/local/sbin/torvex-admin etc/server.json | sed 's/^/RELATIVE /'
"$D" cron-ensure "$P" /usr/local/sbin/torvex-admin /etc/50%/server.json | sed 's/^/PERCENT /'
"$D" cron-ensure "$P" "$(printf '/usr/local/sbin/a\nb')" /etc/torvex/server.json | sed 's/^/NEWLINE /'
crontab -u _torvex-state -l 2>&1 | sed 's/^/UNWRITTEN /'
# A systemd timer schedules the watch: no plan, nothing written.
mkdir -p /etc/systemd/system
: > /etc/systemd/system/torvex-capacity.timer
"$D" cron-prepare "$P" later | sed 's/^/TIMER /'
"$D" cron-ensure "$P" | sed 's/^/TIMER /'
crontab -u _torvex-state -l 2>&1 | sed 's/^/TIMERTAB /'
rm /etc/systemd/system/torvex-capacity.timer
# A crontab stored without its final line feed.
printf 'MAILTO=x\n5 5 * * * /bin/true' > /var/spool/cron/crontabs/_torvex-state
chown _torvex-state:crontab /var/spool/cron/crontabs/_torvex-state
chmod 0600 /var/spool/cron/crontabs/_torvex-state
"$D" cron-prepare "$P" later | sed 's/^/NOLF /'
crontab -u _torvex-state -r
# Single quotes in both paths, the line run by the shell as cron runs it.
mkdir -p "$F/it's"
printf '#!/bin/sh\nfor a in "$@"; do echo "ARG $a"; done\n' > "$F/it's/torvex-admin"
chmod 0755 "$F/it's/torvex-admin"
"$D" cron-ensure "$P" "$F/it's/torvex-admin" "/etc/it's here/server.json" | sed 's/^/QUOTED /'
crontab -u _torvex-state -l | sed 's/^/QTAB /'
/bin/sh -c "$(crontab -u _torvex-state -l | sed 's/^\* \* \* \* \* //')"
# A crontab program that stores other text than it was given.
mkdir -p "$F/alt"
printf '#!/bin/sh\nif [ "$3" = - ]; then sed s/--scheduled/--later/ | /usr/bin/crontab "$@"; else exec /usr/bin/crontab "$@"; fi\n' > "$F/alt/crontab"
chmod 0755 "$F/alt/crontab"
crontab -u _torvex-state -r
"$D" cron-ensure "$F/alt:$P" | sed 's/^/OTHER /'
crontab -u _torvex-state -l | sed 's/^/OTHERTAB /'
)SH";

TEST_F(InstallHostTest, IncludeRuleSpellingsAndCrontabCases) {
  auto [code, out] = e2e::RunOnScratchHost(dir_, kIncludeAndCron);
  ASSERT_EQ(code, 0) << out;
  auto has = [&out = out](const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  };
  const std::string line =
      "* * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' alert capacity "
      "--scheduled # torvex-capacity-v1";
  // A shell has no escape inside single quotes, so a quote in a path is written by closing the
  // string, adding a double-quoted quote and opening it again: it's becomes it'"'"'s. The
  // backslashes here belong to C++ only.
  const std::string quoted = "* * * * * '" + dir_ + "/it'\"'\"'s/torvex-admin' -config '/etc/it'\"'\"'s "
                             "here/server.json' alert capacity --scheduled # torvex-capacity-v1";
  for (const std::string& want : {
           std::string("BLANKS BACKUP "), std::string("BLANKS OK"), std::string("BLANKS_UNCHANGED"),
           std::string("BLANKS_SSHD_T_OK"),
           std::string("LOWER1 BACKUP /etc/ssh/sshd_config.torvex-before-install"),
           std::string("LOWER2 BACKUP "), std::string("LOWER_BACKUP_SAME"), std::string("LOWER_RULES 1"),
           std::string("LOWER_SSHD_T_OK"),
           "FIRST PLAN before=\"\" after=\"" + line + "\\n\" changed=true",
           std::string("NOPROGRAM ERROR: capacity scheduler requires crontab (install and enable cron/crond): "
                       "exec: \"crontab\": executable file not found in $PATH"),
           std::string("RELATIVE ERROR: invalid capacity cron path"),
           std::string("PERCENT ERROR: invalid capacity cron path"),
           std::string("NEWLINE ERROR: invalid capacity cron path"),
           std::string("UNWRITTEN no crontab for _torvex-state"),
           std::string("TIMER NOPLAN"), std::string("TIMER OK"),
           std::string("TIMERTAB no crontab for _torvex-state"),
           "NOLF PLAN before=\"MAILTO=x\\n5 5 * * * /bin/true\" after=\"MAILTO=x\\n5 5 * * * /bin/true\\n" +
               line + "\\n\" changed=true",
           std::string("QUOTED OK"), "QTAB " + quoted,
           std::string("ARG -config"), std::string("ARG /etc/it's here/server.json"), std::string("ARG alert"),
           std::string("ARG capacity"), std::string("ARG --scheduled"),
           std::string("OTHER ERROR: capacity crontab verification failed"),
       }) {
    EXPECT_TRUE(has(want)) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("BLANKS_BACKUP"), std::string::npos) << out;
  EXPECT_EQ(out.find("ARG #"), std::string::npos) << out;
  // The account lookup succeeds nowhere yet: crontab's own refusal.
  EXPECT_NE(out.find("LATER ERROR: crontab: exit status 1: "), std::string::npos) << out;
  // The altered row is still in the crontab after the verification error: the mismatch is
  // reported, but the stored text is not rolled back.
  EXPECT_NE(out.find("OTHERTAB * * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' "
                     "alert capacity --later # torvex-capacity-v1\n"),
            std::string::npos)
      << out;
}

// Builds the accounts as an install would leave them but without _torvex-public. --non-unique lets
// five login names reuse the state account's uid and gid. The passwd rows are saved first and
// compared byte for byte afterwards, so ACCOUNTS_UNCHANGED appears only if no row was added,
// dropped or edited.
constexpr char kAccountsWithoutGroup[] = R"SH(
F="$1"
D=")SH" TORVEX_INSTALL_HOST_DRIVER R"SH("
P="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
useradd --system --user-group --no-create-home --shell /usr/sbin/nologin _torvex-state
s=$(id -u _torvex-state); g=$(id -g _torvex-state)
for n in _torvex-onboard _torvex-tunnel _torvex-client _torvex-data _torvex-recovery; do
  useradd --system --non-unique --uid "$s" --gid "$g" --no-create-home --shell /bin/sh "$n"
done
useradd --system --user-group --no-create-home --shell /usr/sbin/nologin _torvex-links
getent passwd | grep '^_torvex-' > "$F/before"
"$D" system-tasks "$P" | grep -v '^BACKUP '
getent passwd | grep '^_torvex-' | cmp -s - "$F/before" && echo ACCOUNTS_UNCHANGED
echo "GROUP $(getent group _torvex-public | cut -d: -f4)"
stat -c 'STAT %n %G' /etc/torvex
)SH";

// Every account there already, the group not: it is made with all of them
// as members, so the state directories find it.
TEST_F(InstallHostTest, GroupMadeWhenEveryAccountExists) {
  auto [code, out] = e2e::RunOnScratchHost(dir_, kAccountsWithoutGroup);
  ASSERT_EQ(code, 0) << out;
  // The GROUP line is matched up to its line feed with the members in order, so an extra or
  // missing name fails. The last entry shows that /etc/torvex got the new group, which is possible
  // only if the group existed before the directories were set up.
  for (const char* line : {"[SYS] users created: []", "[SYS] groups created: [_torvex-public]",
                           "[SYS] state directories ready", "OK", "ACCOUNTS_UNCHANGED",
                           "GROUP _torvex-state,_torvex-onboard,_torvex-tunnel,_torvex-client,_torvex-data,"
                           "_torvex-recovery,_torvex-links",
                           "STAT /etc/torvex _torvex-public"}) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace torvex
