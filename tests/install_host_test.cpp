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

constexpr char kBody[] = R"SH(
F="$1"
D=")SH" TORVEX_INSTALL_HOST_DRIVER R"SH("
P="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
as_state() { setpriv --reuid=_torvex-state --regid=_torvex-state --init-groups env -i PATH=/usr/bin:/bin sh -c "$1"; }
"$D" system-tasks "$P"
echo RERUN
"$D" system-tasks "$P"
for p in /var/torvex /var/torvex/onboarding /var/torvex/onboarding/tickets \
  /var/torvex/onboarding/operations /var/torvex/onboarding/audit /var/torvex/activation \
  /var/torvex/activation/records /var/torvex/activation/proofs /var/torvex/sessions /etc/torvex \
  /var/torvex/onboarding/.toolchain.lock /etc/torvex/otp.pepper /etc/torvex/worker_ed25519 \
  /etc/torvex/worker_ed25519.pub /etc/ssh/sshd_config /etc/ssh/sshd_config.torvex-before-install; do
  stat -c 'STAT %n %a %U %G' "$p"
done
for u in _torvex-state _torvex-onboard _torvex-tunnel _torvex-client _torvex-data _torvex-recovery _torvex-links; do
  echo "PASSWD $(getent passwd $u | cut -d: -f1,3,4,7) $(getent shadow $u | cut -d: -f2) $(id -Gn $u)"
done
echo "INCLUDES $(grep -c '^Include /etc/ssh/sshd_config.d/\*.conf$' /etc/ssh/sshd_config)"
/usr/sbin/sshd -t && echo SSHD_T_OK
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

class InstallHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("install-host-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    auto [code, out] = e2e::PrepareScratchHost(dir_);
    ASSERT_EQ(code, 0) << out;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(InstallHostTest, FirstInstallOnAnEmptyHost) {
  auto [code, out] = e2e::RunOnScratchHost(dir_, kBody);
  ASSERT_EQ(code, 0) << out;
  auto has = [&](const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("[SYS] users created: [_torvex-state _torvex-onboard _torvex-tunnel "
                  "_torvex-client _torvex-data _torvex-recovery _torvex-links]"))
      << out;
  EXPECT_TRUE(has("[SYS] groups created: [_torvex-public]")) << out;
  const std::size_t rerun = out.find("RERUN\n");
  ASSERT_NE(rerun, std::string::npos) << out;
  EXPECT_NE(out.find("[SYS] users created: []\n", rerun), std::string::npos) << out;
  EXPECT_TRUE(has("BACKUP /etc/ssh/sshd_config.torvex-before-install")) << out;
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
           "STAT /etc/ssh/sshd_config.torvex-before-install 4755 root root",
           "INCLUDES 1",
           "SSHD_T_OK",
           "LISTED",
           "CALL systemctl cat ssh.service",
           "CALL systemctl is-active --quiet ssh",
           "CALL systemctl reload ssh",
       }) {
    EXPECT_TRUE(has(line)) << line << "\n" << out;
  }
  EXPECT_FALSE(has("CREATED")) << out;
  EXPECT_FALSE(has("RENAMED")) << out;
  // Shared uid and gid for the login names, a shell and a locked password
  // for them, no shell for the service accounts, everyone in the group.
  std::istringstream lines(out);
  std::string line, state_ids;
  int accounts = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("PASSWD ", 0) != 0) continue;
    ++accounts;
    std::istringstream f(line.substr(7));
    std::string entry, password, groups;
    f >> entry >> password;
    std::getline(f, groups);
    const std::string name = entry.substr(0, entry.find(':'));
    const std::string ids = entry.substr(name.size() + 1, entry.rfind(':') - name.size() - 1);
    const std::string shell = entry.substr(entry.rfind(':') + 1);
    EXPECT_NE(groups.find("_torvex-public"), std::string::npos) << line;
    if (name == "_torvex-state") state_ids = ids;
    if (name == "_torvex-state" || name == "_torvex-links") {
      EXPECT_EQ(shell, "/usr/sbin/nologin") << line;
      EXPECT_NE(password, "*") << line;
    } else {
      EXPECT_EQ(ids, state_ids) << line;
      EXPECT_EQ(shell, "/bin/sh") << line;
      EXPECT_EQ(password, "*") << line;
    }
    if (name == "_torvex-links") EXPECT_NE(ids, state_ids) << line;
  }
  EXPECT_EQ(accounts, 7) << out;
  // The planted link is refused and its target left as it was.
  EXPECT_TRUE(has("ERROR: setup /var/torvex/onboarding: open /var/torvex/onboarding: Not a directory"))
      << out;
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
"$D" system-tasks "$P" | grep -v '^BACKUP '
echo "PEPPER $(stat -c %a /etc/torvex/otp.pepper) $(cat /etc/torvex/otp.pepper)"
echo "GROUP $(getent group _torvex-public | cut -d: -f4)"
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

TEST_F(InstallHostTest, SshdReloadPepperGroupAndCrontabCases) {
  auto [code, out] = e2e::RunOnScratchHost(dir_, kCases);
  ASSERT_EQ(code, 0) << out;
  auto has = [&](const std::string& line) { return out.find(line + "\n") != std::string::npos; };
  const std::string cron_line =
      "* * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' alert capacity "
      "--scheduled # torvex-capacity-v1";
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
  // Every account made is in the group; an account that existed is skipped
  // whole, group membership included.
  const std::size_t group = out.find("GROUP ");
  ASSERT_NE(group, std::string::npos) << out;
  const std::string members = out.substr(group, out.find('\n', group) - group);
  for (const char* name : {"_torvex-state", "_torvex-client", "_torvex-recovery"}) {
    EXPECT_NE(members.find(name), std::string::npos) << name << " " << members;
  }
  EXPECT_EQ(members.find("_torvex-links"), std::string::npos) << members;
  EXPECT_EQ(out.find("CRON * * * * * /old/"), std::string::npos) << out;
  for (const char* mode : {"none", "inactive", "broken"}) {
    EXPECT_EQ(out.find(std::string("CALL-") + mode + " systemctl reload"), std::string::npos) << mode << out;
  }
  EXPECT_EQ(out.find("CALL-broken systemctl"), std::string::npos) << out;
  EXPECT_NE(out.find("RELOAD-broken ERROR: sshd -t: "), std::string::npos) << out;
  // One STORAGE line for the one file system holding both directories; 1 MiB
  // fits above the reserve, 64 MiB does not fit in 32.
  std::smatch m;
  const std::regex storage(
      "SPACE STORAGE filesystem=(\\S+) paths=/var/small/a,/var/small/b available_bytes=([0-9]+) "
      "required_bytes=1048576 reserve_bytes=16777216\n");
  ASSERT_TRUE(std::regex_search(out, m, storage)) << out;
  const long long available = std::stoll(m[2]);
  EXPECT_GT(available, 30ll << 20) << out;
  EXPECT_LE(available, 32ll << 20) << out;
  EXPECT_TRUE(has("SPACE OK")) << out;
  EXPECT_NE(out.find("SPACE ERROR: select a larger install.public_downloads_dir for /var/small/a,/var/small/b: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("required_bytes=67108864"), std::string::npos) << out;
}

}  // namespace
}  // namespace torvex
