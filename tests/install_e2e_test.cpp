// The built torvex-install as root on a scratch host (tests/harness/
// scratch_host), installing the build itself, published by the release
// harness in a real FSFS repository served by svnserve on loopback and
// signed with signify-openbsd by a key made at build time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "base/files.hpp"
#include "tests/harness/release_build.hpp"
#include "tests/harness/release_repository.hpp"
#include "tests/harness/scratch_host.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// $1 is the test's directory, $2 the installer under test and $3 the build without a release key.
// A step prints "== name", its merged output and "EXIT <status>", which StepOutput cuts out again,
// and a failing step does not stop the script. Bare tags such as MIGRATED or DATA_LEFT appear when
// their condition holds, so the test can assert presence or absence. The order matters: two
// applies are unwound by two rollbacks, apply3 sets up the link swaps and purge1, and apply4 gives
// purge2 something to wipe.
constexpr char kCycle[] = R"SH(
F="$1"; I="$2"; P="$3"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
step() { echo "== $1"; shift; "$@" 2>&1; echo "EXIT $?"; }
mkdir -p /etc/torvex
cp "$F/server.v1.json" /etc/torvex/server.json
chmod 0644 /etc/torvex/server.json
step placeholder-config "$P" $C --check-config
step placeholder-check "$P" $C --check r1
step check "$I" $C --check r1
find /usr/local/sbin /usr/local/libexec -mindepth 1 | sed 's/^/LISTED /'
step dry "$I" $C --dry-run r1
test -e /var/torvex/install-state/state.json && echo STATE_AFTER_DRY
test -e /var/torvex/install-stage && echo STAGE_AFTER_DRY
step locked flock /var/run/torvex-install.lock "$I" $C --apply --yes r1
step apply1 "$I" $C --apply --yes r1
for t in $(cat "$F/r1.targets"); do
  cmp -s "$F/payload/r1/$(basename $t)" "$t" && echo "SAME $t"
  stat -c "MODE %n %a %U %G" "$t"
done
/usr/local/sbin/torvex-install -h >/dev/null 2>&1; echo "RUNS $?"
grep -q '"display_name"' /etc/torvex/server.json && echo MIGRATED
crontab -u _torvex-state -l | sed 's/^/CRON1 /'
(crontab -u _torvex-state -l; echo '5 5 * * * /bin/true') | crontab -u _torvex-state -
: > "$F/calls"
step apply2 "$I" $C --apply --yes r2
/usr/local/sbin/torvex-install -h >/dev/null 2>&1; echo "RUNS2 $?"
echo "RELOADS $(grep -c 'systemctl reload' "$F/calls")"
test -e /usr/local/libexec/torvex/svnmucc || echo ORPHAN_GONE
ls -A /var/torvex/install-backup | wc -l | sed 's/^/BACKUPS /'
step rollback1 "$I" $C --rollback
cmp -s "$F/payload/r1/torvex-install" /usr/local/sbin/torvex-install && echo ROLLED_BACK_BYTES
test -e /usr/local/sbin/torvex-rotate || echo ADDED_GONE
step rollback2 "$I" $C --rollback
find /usr/local/sbin /usr/local/libexec/torvex -mindepth 1 2>/dev/null | sed 's/^/LEFT /'
step apply3 "$I" $C --apply --yes --allow-rollback r1
cp /etc/torvex/server.json "$F/server.migrated.json"
(crontab -u _torvex-state -l; echo '5 5 * * * /bin/true') | crontab -u _torvex-state -
# The state account owns /var/torvex: it swaps each installer name there for
# a link to files of its choosing.
as_state() { setpriv --reuid=_torvex-state --regid=_torvex-state --init-groups env -i PATH=/usr/bin:/bin sh -c "$1"; }
mkdir -p /var/marker && echo keep > /var/marker/keep
for n in install-stage install-backup; do
  as_state "cd /var/torvex && mv $n $n.away && ln -s /var/marker $n"
  step "swap-$n" "$I" $C --apply --yes --allow-rollback r2
  as_state "cd /var/torvex && rm $n && mv $n.away $n"
done
as_state "ln -s /var/marker/keep /var/torvex/install-state.lock"
step swap-lock "$I" -c "$F/install-fallback.conf" --check r1
as_state "rm /var/torvex/install-state.lock"
echo "MARKER $(ls -A /var/marker | tr '\n' ' ')$(cat /var/marker/keep)"
step purge1 "$I" $C --purge --yes
cmp -s /etc/torvex/server.json "$F/server.migrated.json" && echo KEPT_SERVER_JSON
sed 's/^/SPOOL /' /var/spool/cron/crontabs/_torvex-state 2>/dev/null
echo "ACCOUNTS $(grep -c '^_torvex-' /etc/passwd) GROUPS $(grep -c '^_torvex-' /etc/group)"
step apply4 "$I" $C --apply --yes r1
step purge2 "$I" $C --purge --yes --wipe-state
test -e /var/torvex && echo DATA_LEFT
test -e /etc/torvex && echo ETC_LEFT
step purge3 "$I" $C --purge --yes
)SH";

// Kills an apply and then a rollback after five different delays, and prints three STATE lines per
// delay. "whole" means that payload.bin equals the recorded release's copy, or is absent when no
// release is recorded; other cases print "torn". A kill may come after the action has ended, so
// the rollback is repeated only when the state does not name r1 yet: a second rollback from r1
// would go on to no release at all, as rollback2 in kCycle shows.
constexpr char kKills[] = R"SH(
F="$1"; I="$2"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
T=/usr/local/libexec/torvex/payload.bin
# The installed release, whether the payload is wholly that release's, and
# how many temporary install files are left.
consistent() {
  rel=$(sed -n 's/^  "installed_release": "\(.*\)",*$/\1/p' /var/torvex/install-state/state.json 2>/dev/null)
  [ -n "$rel" ] || rel=none
  w=torn
  if [ "$rel" = none ]; then [ -e "$T" ] || w=whole
  elif cmp -s "$F/payload/$rel/payload.bin" "$T"; then w=whole; fi
  echo "STATE $1 $rel $w tmp=$(find /usr/local /etc/ssh -name '*.torvex-install.*' | wc -l)"
}
killed() { d="$1"; shift; "$I" $C "$@" >/dev/null 2>&1 & p=$!; sleep "$d"; kill -9 $p 2>/dev/null; wait $p; }
"$I" $C --apply --yes r1 >/dev/null 2>&1 || echo BASE_FAILED
for d in 0.3 1 2 3.5 6; do
  killed $d --apply --yes --allow-rollback r2
  "$I" $C --check r2 2>&1 | grep '^\[RECOVERY\]'
  consistent apply-$d
  "$I" $C --apply --yes --allow-rollback r2 >/dev/null 2>&1 || echo "REAPPLY_FAILED $d"
  consistent reapply-$d
  killed $d --rollback
  if ! grep -q '"installed_release": "r1"' /var/torvex/install-state/state.json; then
    "$I" $C --rollback >/dev/null 2>&1 || echo "REROLLBACK_FAILED $d"
  fi
  consistent rollback-$d
done
killed 0.5 --purge --yes
"$I" $C --purge --yes 2>&1 | tail -1 | sed 's/^/PURGE /'
test -e "$T" && echo PAYLOAD_LEFT
grep -c '^_torvex-' /etc/passwd | sed 's/^/ACCOUNTS /'
)SH";

// Tries the refusals in turn on one host. The first step runs under flock on the run lock, so a
// stop message there proves which check comes first. For the held gate a background process keeps
// a shared lock for 20 s; the one second sleep lets it take the lock before the clock starts, and
// the later wait makes sure it has gone before the "after" step installs.
constexpr char kRefusals[] = R"SH(
F="$1"; I="$2"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
step() { echo "== $1"; shift; "$@" 2>&1; echo "EXIT $?"; }
A=/var/torvex-activation
mkdir -p /etc/torvex "$A"
chmod 0700 "$A"
cp "$F/server.v2.json" /etc/torvex/server.json
chmod 0644 /etc/torvex/server.json
cp "$F/stop.json" "$A/installation-stop.json"
chmod 0600 "$A/installation-stop.json"
mkdir -p /var/run
# The stop is seen before the run lock is tried.
step stopped flock /var/run/torvex-install.lock "$I" $C --apply --yes r1
step stopped-rollback "$I" $C --rollback
rm "$A/installation-stop.json"
: > "$A/.capacity-writers.lock"
chmod 0600 "$A/.capacity-writers.lock"
flock -s "$A/.capacity-writers.lock" sleep 20 &
sleep 1
s=$(date +%s)
step held "$I" $C --apply --yes r1
echo "WAITED $(( $(date +%s) - s ))"
wait
find /usr/local/sbin /usr/local/libexec /var/torvex -mindepth 1 2>/dev/null | sed 's/^/LEFT /'
step after "$I" $C --apply --yes r1
)SH";

// The crash driver SIGKILLs itself at each checkpoint of a first install
// and of an upgrade; the built program's next action recovers.
constexpr char kCheckpoints[] = R"SH(
F="$1"; I="$2"; K="$3"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
# Every target wholly the installed release's, state and history agreeing,
# no temporary or journal file left, only the history's backups kept.
verify() {
  rel=$(sed -n 's/^  "installed_release": "\(.*\)",*$/\1/p' /var/torvex/install-state/state.json 2>/dev/null)
  [ -n "$rel" ] || rel=none
  bad=0
  for t in $(cat "$F/r1.targets" "$F/r2.targets" | sort -u); do
    case "$t" in /etc/torvex/*) continue;; esac
    if [ "$rel" != none ] && grep -qx "$t" "$F/$rel.targets"; then
      cmp -s "$F/payload/$rel/$(basename $t)" "$t" || bad=$((bad+1))
    else
      [ -e "$t" ] && bad=$((bad+1))
    fi
  done
  hist=$(grep -c '"backup_dir"' /var/torvex/install-state/state.json 2>/dev/null)
  dirs=$(ls -A /var/torvex/install-backup 2>/dev/null | wc -l)
  tmp=$(find /usr/local /etc/ssh /etc/torvex -name '*.torvex-install.*' | wc -l)
  journal=$(ls /var/torvex/install-state/transaction.json 2>/dev/null | wc -l)
  echo "VERIFY $1 release=$rel bad=$bad history=${hist:-0} dirs=$dirs tmp=$tmp journal=$journal"
}
for point in backups-taken:1 journal-saved:1 file-installed:1 file-installed:4 orphans-removed:1 system-tasks-done:1 state-saved:1; do
  for up in first upgrade; do
    [ "$up" = upgrade ] && [ "$point" = system-tasks-done:1 ] && continue
    rm -rf /var/torvex/install-state /var/torvex/install-backup /var/torvex/install-stage
    find /usr/local/sbin /usr/local/libexec -mindepth 1 -delete
    rm -f /etc/ssh/sshd_config.d/torvex.conf
    if [ "$up" = upgrade ]; then "$I" $C --apply --yes r1 > /dev/null 2>&1 || echo "BASE_FAILED $point"; want=r2; else want=r1; fi
    TORVEX_CRASH_AT=$point "$K" $C --apply --yes $want > /dev/null 2>&1
    echo "KILLED $point $up $?"
    "$I" $C --check $want 2>&1 | grep '^\[RECOVERY\]' | sed "s/^/NEXT $point $up /"
    verify "$point-$up"
    "$I" $C --apply --yes $want 2>&1 | grep '^\[SYS\] users created' | sed "s/^/RERUN $point $up /"
    verify "$point-$up-rerun"
  done
done
)SH";


// r1 laid down by hand, as an operator without the installer would, then
// taken over by the built program.
constexpr char kAdopt[] = R"SH(
F="$1"; I="$2"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
step() { echo "== $1"; shift; "$@" 2>&1; echo "EXIT $?"; }
useradd --system --user-group --no-create-home --shell /usr/sbin/nologin _torvex-state
while read -r t mode owner group; do
  install -D -m "$mode" -o "$owner" -g "$group" "$F/payload/r1/$(basename "$t")" "$t"
done < "$F/r1.layout"
mkdir -p /var/torvex
chown _torvex-state /var/torvex
chmod 0700 /var/torvex
cp "$F/server.v1.json" /etc/torvex/server.json
chmod 0644 /etc/torvex/server.json
stamp() { for t in $(cat "$F/r1.targets"); do stat -c '%n %i %Y %a %U %G %s' "$t"; done; }
step pending "$I" $C --adopt r1
cp "$F/server.v2.json" /etc/torvex/server.json
A=/usr/local/sbin/torvex-admin
W=/usr/local/libexec/torvex/torvex-worker
chmod 0775 "$A"
step mode "$I" $C --adopt r1
chmod 0755 "$A"
mv "$W" "$W.away"
step missing "$I" $C --adopt r1
mv "$W.away" "$W"
test -e /var/torvex/install-state/state.json && echo STATE_BEFORE_ADOPT
stamp > "$F/before"
step adopt "$I" $C --adopt r1
stamp | cmp -s - "$F/before" && echo PAYLOAD_UNTOUCHED
step again "$I" $C --adopt r1
step rollback "$I" $C --rollback
: > "$F/calls"
step apply2 "$I" $C --apply --yes r2
echo "RELOADS $(grep -c 'systemctl reload' "$F/calls")"
echo "ACCOUNTS $(grep -c '^_torvex-' /etc/passwd)"
test -e /etc/ssh/sshd_config.torvex-before-install && echo SSHD_BACKUP
cmp -s "$F/payload/r2/torvex-install" /usr/local/sbin/torvex-install && echo R2_BYTES
)SH";

// First installs that fail, on a host whose /etc/ssh has no room for the
// edited sshd_config and then on one whose sshd privilege separation
// directory is missing; then with it, a client session through a real
// sshd; purges on a host without and with the accounts' home.
constexpr char kFirstInstallHost[] = R"SH(
F="$1"; I="$2"; PORT="$3"
export PATH="$F/bin:/usr/sbin:/usr/bin:/sbin:/bin"
C="-c $F/install.conf"
step() { echo "== $1"; shift; "$@" 2>&1; echo "EXIT $?"; }
accounts() { echo "$1 passwd=$(getent passwd | grep -c '^_torvex-') group=$(getent group | grep -c '^_torvex-')"; }
dirs() { find /etc /var /usr/local /run -type d | sort; }
# What an undone first install leaves, each line tagged with $1.
undone() {
  accounts "$1"
  for p in /var/torvex/onboarding /var/torvex/activation /var/torvex/sessions /var/torvex/repos \
    /var/torvex/results /var/torvex/service-repo /var/torvex/service-wc /var/torvex-downloads /etc/torvex \
    /var/empty /var/torvex/install-state/state.json /var/torvex/install-state/transaction.json \
    /etc/ssh/sshd_config.d/torvex.conf /etc/ssh/sshd_config.torvex-before-install \
    /usr/local/sbin/torvex-install /usr/local/libexec/torvex /var/deep/a; do
    test -e "$p" && echo "$1 LEFT $p"
  done
  dirs | comm -13 "$F/dirs.before" - | sed "s|^|$1 NEWDIR |"
  ls -A /var/torvex | sed "s/^/$1 VARTORVEX /"
  stat -c "$1 VARTORVEX-OWNER %U" /var/torvex
  cmp -s /etc/ssh/sshd_config "$F/sshd_config.before" && echo "$1 SSHD_CONFIG_SAME"
  stat -c '%a %U %G' /etc/ssh/sshd_config | cmp -s - "$F/sshd_config.meta" && echo "$1 SSHD_CONFIG_META_SAME"
}
rmdir /run/sshd
cp -p /etc/ssh/sshd_config "$F/sshd_config.before"
stat -c '%a %U %G' /etc/ssh/sshd_config > "$F/sshd_config.meta"
dirs > "$F/dirs.before"
# Room in /etc/ssh for one more copy of sshd_config: its backup fits, the
# edited file does not.
mount -t tmpfs -o size=1m,mode=0755 tmpfs /etc/ssh
cp -p "$F/etc/ssh/sshd_config" /etc/ssh/
mkdir /etc/ssh/sshd_config.d
mount --bind "$F/etc/ssh/sshd_config.d" /etc/ssh/sshd_config.d
dd if=/dev/zero of=/etc/ssh/fill bs=4096 2>/dev/null
truncate -s -$(( ($(stat -c %s /etc/ssh/sshd_config) + 4095) / 4096 * 4096 )) /etc/ssh/fill
step nospace "$I" $C --apply --yes r1
ls -A /etc/ssh | sed 's/^/NOSPACE-ETCSSH /'
undone NOSPACE
umount /etc/ssh/sshd_config.d
umount /etc/ssh
# A directory on the way to the public downloads that was there before.
mkdir -m 0751 /var/deep
chown daemon:adm /var/deep
dirs > "$F/dirs.before"
step nosshd "$I" -c "$F/install-deep.conf" --apply --yes r1
undone UNDONE
stat -c 'DEEP %a %U %G' /var/deep
step purge-undone "$I" $C --purge --yes
mkdir -m 0755 /run/sshd
step apply "$I" $C --apply --yes r1
stat -c 'HOME %a %U %G' /var/empty
ls -A /var/empty | sed 's/^/INHOME /'
ssh-keygen -q -t ed25519 -N '' -C client -f "$F/client"
printf 'restrict,command="echo SESSION" %s\n' "$(cat "$F/client.pub")" > /var/torvex/activation/authorized_keys
chown _torvex-state:_torvex-state /var/torvex/activation/authorized_keys
chmod 0600 /var/torvex/activation/authorized_keys
/usr/sbin/sshd -D -e -o ListenAddress=127.0.0.1 -o Port="$PORT" -o PidFile=none 2> "$F/sshd.log" &
S=$!
session() {
  for _ in $(seq 1 50); do
    timeout 10 ssh -F /dev/null -i "$F/client" -o IdentitiesOnly=yes -o BatchMode=yes \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=5 \
      -p "$PORT" _torvex-client@127.0.0.1 > "$F/ssh.out" 2> "$F/ssh.err"
    grep -q SESSION "$F/ssh.out" && break
    sleep 0.2
  done
  sed "s/^/$1-OUT /" "$F/ssh.out"
  sed "s/^/$1-ERR /" "$F/ssh.err"
}
session MADE
# Without the home every session says so: the check above can see it.
rmdir /var/empty
session MISSING
mkdir -m 0755 /var/empty
kill "$S"; wait "$S"
step purge "$I" $C --purge --yes
test -e /var/empty && echo HOME_LEFT
accounts PURGED
step purge-again "$I" $C --purge --yes
mkdir -m 0755 /var/empty
step apply-home "$I" $C --apply --yes r1
step purge-home "$I" $C --purge --yes
stat -c 'KEPT %a %U %G' /var/empty
accounts PURGED-HOME
step purge-home-again "$I" $C --purge --yes
)SH";

// Gives each test its own temporary directory holding the release repository, configurations and
// expected payloads, and a svnserve for it. A test publishes releases, runs one shell script on
// the scratch host and then judges the text that script printed. The scripts reach the directory
// as $F, so file names written here and names used in the scripts must agree.
class InstallE2ETest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the directory comes first, svnserve needs the
  // repository's root, and the configurations need svnserve's port. A fatal failure on the way
  // skips the test body, but TearDown still runs, with svnserve_ possibly null.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("install-e2e-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    auto [code, out] = e2e::PrepareScratchHost(dir_);
    ASSERT_EQ(code, 0);
    base::Result<std::unique_ptr<e2e::ReleaseRepository>> repo = e2e::ReleaseRepository::Create(dir_);
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = std::move(*repo);
    // The pair made at build time: the secret half signs what Publish puts in the repository, and
    // the tested installer must carry the matching public key, or its applies would be refused.
    key_ = {std::string(TORVEX_RELEASE_KEY_DIR) + "/release.pub",
            std::string(TORVEX_RELEASE_KEY_DIR) + "/release.sec"};
    base::Result<std::unique_ptr<e2e::Daemon>> svnserve = e2e::StartSvnserve(repo_->root());
    ASSERT_TRUE(svnserve) << svnserve.error().text();
    svnserve_ = std::move(*svnserve);
    // With orphan_files = remove an upgrade deletes files that the new release lists as orphans,
    // which the ORPHAN_GONE check relies on. With interactive = no nothing waits for an answer
    // that a script could not give.
    Write(dir_ + "/install.conf", "[repo]\nurl = svn://127.0.0.1:" + std::to_string(svnserve_->port()) +
                                      "/release\nsvn = /usr/bin/svn\n[policy]\norphan_files = remove\n"
                                      "interactive = no\n");
    // The empty lock_path makes the installer use its lock beside the state directory,
    // /var/torvex/install-state.lock, instead of /var/run/torvex-install.lock. The swap-lock step
    // needs this, since the state account can plant a link in /var/torvex.
    Write(dir_ + "/install-fallback.conf",
          "[repo]\nurl = svn://127.0.0.1:" + std::to_string(svnserve_->port()) +
              "/release\nsvn = /usr/bin/svn\n[local]\nlock_path =\n");
    // Schema v1 without a display_name, so that apply1 has a migration to do. The script greps for
    // "display_name" afterwards and prints MIGRATED, which could not appear if this text were left
    // as it is.
    Write(dir_ + "/server.v1.json",
          "{\n  \"schema\": \"torvex.server-toolchain/v1\",\n  \"invitation\": {\n    \"server_id\": "
          "\"srv-e2e\"\n  }\n}\n");
  }
  // The daemon is let go first, since it serves a repository that lives inside the directory
  // removed next. Resetting a null pointer is harmless when SetUp stopped early.
  void TearDown() override {
    svnserve_.reset();
    fs::remove_all(dir_);
  }
  // Makes missing parent directories first, because Publish writes below payload/<id>/, which does
  // not exist yet. An existing file is replaced whole.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Publishes `spec` and keeps its payload under payload/<id>/ by target
  // file name, its resolved targets in <id>.targets, and each target with
  // its mode, owner and group in <id>.layout.
  void Publish(const e2e::ReleaseSpec& spec) {
    // A base::Error counts as true when it holds a failure, hence ASSERT_FALSE. The assertion
    // returns from Publish alone; tests that go through PublishBuild stop because they wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const base::Error published = e2e::PublishRelease(*repo_, key_, spec, true);
    ASSERT_FALSE(published) << published.text();
    std::string targets, layout;
    for (const e2e::ReleaseFile& f : spec.files) {
      // The key is the bare file name, as the scripts look payloads up with basename. Two targets
      // of one release must therefore not share a file name, even in different directories, or the
      // later one would overwrite the earlier.
      Write(dir_ + "/payload/" + spec.id + "/" + fs::path(f.target).filename().string(), f.content);
      std::string t = f.target;
      // Turns a leading variable into the directory used on the scratch host:
      // "{libexec_dir}/torvex/svnmucc" becomes "/usr/local/libexec/torvex/svnmucc". The match is
      // at position 0 only, and a replaced path starts with "/", so at most one variable is
      // applied. These directories must equal the ones the installer itself uses, or the scripts
      // would compare the wrong places.
      for (const auto& [var, d] : {std::pair<std::string, std::string>{"{sbin_dir}", "/usr/local/sbin"},
                                   {"{libexec_dir}", "/usr/local/libexec"},
                                   {"{sshd_conf_dir}", "/etc/ssh/sshd_config.d"},
                                   {"{sysconf_dir}", "/etc/torvex"}}) {
        if (t.rfind(var, 0) == 0) t = d + t.substr(var.size());
      }
      targets += t + "\n";
      // The field order is the one kAdopt reads with "read -r t mode owner group". Fields are
      // split at blanks, so no target path may contain one.
      layout += t + " " + f.mode + " " + f.owner + " " + f.group + "\n";
    }
    Write(dir_ + "/" + spec.id + ".targets", targets);
    Write(dir_ + "/" + spec.id + ".layout", layout);
  }

  // r1: the build's programs with svnmucc; r2 adds torvex-rotate, orphans
  // svnmucc, changes the fragment and appends a trailer to torvex-install
  // (still the same program).
  void PublishBuild();

  // Root of everything a test makes. It is filled before the scripts run, and they also write
  // their own files into it, such as "calls" and "before".
  std::string dir_;
  std::unique_ptr<e2e::ReleaseRepository> repo_;
  e2e::SignifyKeyFiles key_;
  // Must outlive the script run, since the installer fetches the releases from it over the
  // loopback port written into the configurations.
  std::unique_ptr<e2e::Daemon> svnserve_;
};

// The programs of r1, or of r2 when `second` is true. torvex-install has to stay first, because
// PublishBuild changes element 0 of r2. The third and fourth values of an entry are its mode and
// group: the worker is expected as "750 root _torvex-state" after apply1. Entries that leave them
// out take the defaults, seen there as 755 root root.
std::vector<e2e::BuildProgram> Programs(bool second) {
  std::vector<e2e::BuildProgram> p = {
      {TORVEX_INSTALL_TESTKEY, "{sbin_dir}/torvex-install"},
      {TORVEX_ADMIN_PATH, "{sbin_dir}/torvex-admin"},
      // Owned by an account the first install makes.
      {TORVEX_WORKER_PATH, "{libexec_dir}/torvex/torvex-worker", "0750", "_torvex-state"},
      {TORVEX_PAM_PATH, "{libexec_dir}/torvex/pam_torvex_tunnel.so", "0644"},
  };
  // One program exists only in r2 and one only in r1, so an upgrade has an ADD and an orphan, and
  // a rollback must take the first away and bring the second back. The four shared programs
  // include the unchanged worker.
  if (second) {
    p.push_back({TORVEX_ROTATE_PATH, "{sbin_dir}/torvex-rotate"});
  } else {
    p.push_back({"/usr/bin/svnmucc", "{libexec_dir}/torvex/svnmucc"});
  }
  return p;
}

// Publishes both releases in sequence order, 1 and then 2. The spec's last member lists the
// orphans, by the same variable form as the targets; r1 has none.
void InstallE2ETest::PublishBuild() {
  base::Result<std::vector<e2e::ReleaseFile>> r1 = e2e::BuildFiles(Programs(false));
  ASSERT_TRUE(r1) << r1.error().text();
  Publish({"r1", 1, *r1, {}});
  // The trailer appended below starts with a NUL byte, so its length of 27 is given explicitly:
  // one NUL, 22 characters of "torvex-release-trailer", a blank, "r2" and a line feed. Without the
  // length the string would end at the NUL and nothing would be added, and the upgrade would have
  // no UPDATE of torvex-install to show.
  base::Result<std::vector<e2e::ReleaseFile>> r2 = e2e::BuildFiles(Programs(true), "# second release\n");
  ASSERT_TRUE(r2) << r2.error().text();
  (*r2)[0].content += std::string("\0torvex-release-trailer r2\n", 27);
  Publish({"r2", 2, *r2, {"{libexec_dir}/torvex/svnmucc"}});
}

// The output of one step of a script: from its "== name" line to its EXIT line.
std::string StepOutput(const std::string& out, const std::string& name) {
  // The line feed belongs to the search text, so "apply" does not find "== apply-home", and the
  // leading "== " keeps "check" from finding "== placeholder-check".
  const std::size_t start = out.find("== " + name + "\n");
  // A step that never ran gives an empty string. Checks for a text then fail, but checks that a
  // text is absent would pass, so an absence is best paired with a check of the same step's EXIT
  // line.
  if (start == std::string::npos) return std::string();
  const std::size_t end = out.find("\nEXIT ", start);
  // The search restarts one past the line feed before EXIT, so it finds the end of the EXIT line
  // itself. "== dry\nx\nEXIT 0\n" gives start 0, end 8 and a final line feed at 15, so the result
  // is "== dry\nx\nEXIT 0", without a closing line feed.
  return out.substr(start, out.find('\n', end + 1) - start);
}

// Follows one host through its whole life in the order of kCycle. The expectations read a single
// transcript, so each depends on what earlier steps left on that host.
TEST_F(InstallE2ETest, CheckDryRunApplyUpgradeRollbackPurge) {
  ASSERT_NO_FATAL_FAILURE(PublishBuild());

  auto [code, out] = e2e::RunOnScratchHost(dir_, kCycle, {TORVEX_INSTALL_TESTKEY, TORVEX_INSTALL_PLACEHOLDER}, 600);
  ASSERT_EQ(code, 0);
  auto step = [&out = out](const std::string& name) { return StepOutput(out, name); };
  // Accepts the text when a line feed or the end of the output follows it. The second case is
  // needed for EXIT lines, which StepOutput returns without their line feed. The end is exact, so
  // "EXIT 1" does not match "EXIT 127", but the start is free, so an indented or prefixed line
  // matches too.
  auto has = [&](const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos || text.ends_with(line);
  };
  // A build without a release key can still show its configuration, but must refuse to look at a
  // release while signatures are to be verified.
  EXPECT_TRUE(has(step("placeholder-config"), "release_key: embedded (configured=false)"));
  EXPECT_TRUE(has(step("placeholder-check"),
                  "torvex-install: policy.verify_signature is true but no release key is embedded in "
                  "this build (see cmd/torvex-install/assets/release.pub)"))
     ;
  EXPECT_TRUE(has(step("placeholder-check"), "EXIT 1"));
  const std::string check = step("check");
  EXPECT_TRUE(has(check, "EXIT 0"));
  EXPECT_NE(check.find("[UP] installed=- available=r1 (first install)"), std::string::npos) << check;
  EXPECT_NE(check.find("ADD /usr/local/libexec/torvex/torvex-worker "), std::string::npos) << check;
  // The script lists both program directories right after the check and tags each entry. No tag at
  // all shows that --check planned an ADD without creating anything there.
  EXPECT_EQ(out.find("LISTED "), std::string::npos);
  EXPECT_TRUE(has(step("dry"), "EXIT 0"));
  EXPECT_EQ(out.find("STATE_AFTER_DRY"), std::string::npos);
  EXPECT_EQ(out.find("STAGE_AFTER_DRY"), std::string::npos);
  // flock holds the run lock for as long as its child, the installer, runs. The installer must
  // therefore report the lock instead of waiting for it or going ahead.
  EXPECT_NE(step("locked").find("another torvex-install action is already running (lock "
                                "/var/run/torvex-install.lock)"),
            std::string::npos)
      << step("locked");

  const std::string apply1 = step("apply1");
  EXPECT_TRUE(has(apply1, "EXIT 0")) << apply1;
  // Eight files, where the tests without a v1 server.json count seven for the same r1. Anyone who
  // adds a program to Programs has to raise these counts together.
  EXPECT_TRUE(has(apply1, "[UP] installed release=r1 files=8")) << apply1;
  EXPECT_NE(apply1.find("CONFIG MIGRATE /etc/torvex/server.json torvex.server-toolchain/v1 -> "
                        "torvex.server-toolchain/v2"),
            std::string::npos)
      << apply1;
  // SAME comes from a byte comparison with the published payload, MODE from stat, and RUNS is the
  // exit status of the installed program's -h. The worker's group exists only once the accounts
  // are made, so its MODE line also shows that ownership was set after that.
  for (const char* line : {"SAME /usr/local/sbin/torvex-install", "SAME /usr/local/sbin/torvex-admin",
                           "SAME /usr/local/libexec/torvex/torvex-worker",
                           "SAME /usr/local/libexec/torvex/pam_torvex_tunnel.so",
                           "SAME /usr/local/libexec/torvex/svnmucc", "SAME /etc/ssh/sshd_config.d/torvex.conf",
                           "MODE /usr/local/sbin/torvex-install 755 root root",
                           "MODE /usr/local/libexec/torvex/torvex-worker 750 root _torvex-state",
                           "MODE /usr/local/libexec/torvex/pam_torvex_tunnel.so 644 root root",
                           "RUNS 0", "MIGRATED",
                           "CRON1 * * * * * '/usr/local/sbin/torvex-admin' -config '/etc/torvex/server.json' "
                           "alert capacity --scheduled # torvex-capacity-v1"}) {
    EXPECT_TRUE(has(out, line)) << line << "\n";
  }

  const std::string apply2 = step("apply2");
  EXPECT_TRUE(has(apply2, "EXIT 0")) << apply2;
  EXPECT_NE(apply2.find("UPDATE /usr/local/sbin/torvex-install "), std::string::npos) << apply2;
  EXPECT_NE(apply2.find("ADD /usr/local/sbin/torvex-rotate "), std::string::npos) << apply2;
  EXPECT_NE(apply2.find("UNCHANGED /usr/local/libexec/torvex/torvex-worker "), std::string::npos) << apply2;
  EXPECT_TRUE(has(apply2, "REMOVE-ORPHAN /usr/local/libexec/torvex/svnmucc")) << apply2;
  // The accounts exist since apply1, so an upgrade must not run the account task again.
  EXPECT_EQ(apply2.find("[SYS] users created"), std::string::npos) << apply2;
  // The record of calls is emptied just before apply2, so RELOADS counts that upgrade alone: r2
  // changes the sshd fragment, which needs exactly one reload. BACKUPS is 2 because apply1 and
  // apply2 each left one backup directory.
  for (const char* line : {"RUNS2 0", "RELOADS 1", "ORPHAN_GONE", "BACKUPS 2"}) {
    EXPECT_TRUE(has(out, line)) << line << "\n";
  }

  const std::string rollback1 = step("rollback1");
  EXPECT_TRUE(has(rollback1, "[UP] rollback ok release=r1")) << rollback1;
  // A rollback puts the old fragment back but leaves the reload to the operator, so the warning is
  // part of the expected behaviour.
  EXPECT_TRUE(has(rollback1, "WARN: sshd fragment restored; run 'rcctl reload sshd' (or systemctl) manually"));
  EXPECT_TRUE(has(rollback1, "RESTORE /usr/local/libexec/torvex/svnmucc")) << rollback1;
  EXPECT_TRUE(has(out, "ROLLED_BACK_BYTES"));
  EXPECT_TRUE(has(out, "ADDED_GONE"));
  // Release "-" stands for no release: the second rollback undoes the first install itself. The
  // listing after it must be empty, so no LEFT line may exist. DATA_LEFT and ETC_LEFT do not
  // disturb that search, since no blank follows them.
  EXPECT_TRUE(has(step("rollback2"), "[UP] rollback ok release=-"));
  EXPECT_EQ(out.find("LEFT "), std::string::npos);

  // For each directory the state account moves the real one away and puts a link to /var/marker in
  // its place. The apply must name the directory and refuse instead of following the link. The
  // script restores each name before the next swap, so a refusal has one cause.
  for (const char* name : {"install-stage", "install-backup"}) {
    EXPECT_TRUE(has(step(std::string("swap-") + name),
                    std::string("torvex-install: unsafe installer ") +
                        (std::string(name) == "install-stage" ? "stage" : "backup") +
                        " directory /var/torvex/" + name))
        << step(std::string("swap-") + name);
  }
  EXPECT_TRUE(has(step("swap-lock"), "torvex-install: unsafe installer lock /var/torvex/install-state.lock"))
      << step("swap-lock");
  // The first "keep" is the directory listing and the second is the file's content. A file added
  // through a link, a deleted one or changed content would each alter this line.
  EXPECT_TRUE(has(out, "MARKER keep keep"));
  const std::string purge1 = step("purge1");
  EXPECT_TRUE(has(purge1, "EXIT 0")) << purge1;
  // Purge takes out its own cron line but not the account's other entry, which the script added by
  // hand. The SPOOL check further down reads the spool file directly, because the account no
  // longer exists for crontab -u.
  EXPECT_TRUE(has(purge1, "REMOVE-CRON * * * * * '/usr/local/sbin/torvex-admin' -config "
                          "'/etc/torvex/server.json' alert capacity --scheduled # torvex-capacity-v1"))
      << purge1;
  EXPECT_TRUE(has(purge1, "REMOVE-USER _torvex-state")) << purge1;
  // Two different lines are expected: this bare one, and the indented one that gives the reason.
  // The exact line end keeps the longer line from satisfying this check.
  EXPECT_TRUE(has(purge1, "KEEP /etc/torvex/server.json")) << purge1;
  EXPECT_TRUE(has(purge1, "  KEEP /etc/torvex/server.json (existed before install)")) << purge1;
  EXPECT_TRUE(has(out, "SPOOL 5 5 * * * /bin/true"));
  EXPECT_EQ(out.find("SPOOL * * * * *"), std::string::npos);
  // All seven accounts are created again, which confirms from the other side that purge1 had
  // removed them. A list with fewer names would mean that some had survived.
  EXPECT_TRUE(has(step("apply4"), "[SYS] users created: [_torvex-state _torvex-onboard _torvex-tunnel "
                                  "_torvex-client _torvex-data _torvex-recovery _torvex-links]"))
      << step("apply4");
  // The comparison is with a copy taken after apply3, so what purge keeps is the migrated file and
  // not the v1 text the test started with.
  EXPECT_TRUE(has(out, "KEPT_SERVER_JSON"));
  EXPECT_TRUE(has(out, "ACCOUNTS 0 GROUPS 0"));

  const std::string purge2 = step("purge2");
  EXPECT_TRUE(has(purge2, "WIPE /var/torvex")) << purge2;
  EXPECT_TRUE(has(purge2, "WIPE /etc/torvex")) << purge2;
  EXPECT_EQ(out.find("DATA_LEFT"), std::string::npos);
  EXPECT_EQ(out.find("ETC_LEFT"), std::string::npos);
  EXPECT_TRUE(has(step("purge3"), "torvex-install: nothing installed (no state found)"));
  // Many expectations above print little or nothing of their own, so the whole transcript is
  // written once when one of them has failed.
  if (HasFailure()) std::cerr << out;
}

// Two first installs fail at different depths and must both leave the host as it was. After them a
// good install has to serve a real ssh session, and two purges show who owns /var/empty: the
// installer when it made it, the host when it was there before.
TEST_F(InstallE2ETest, FailedFirstInstallIsUndoneAndTheAccountsHomeIsMade) {
  base::Result<std::vector<e2e::ReleaseFile>> r1 = e2e::BuildFiles(Programs(false));
  ASSERT_TRUE(r1) << r1.error().text();
  Publish({"r1", 1, *r1, {}});
  std::ifstream conf(dir_ + "/install.conf");
  std::stringstream deep;
  // Adds a downloads directory two levels below /var/deep. The script creates /var/deep itself
  // with an unusual mode and owner but not "a", so the undo has to tell a parent it made from one
  // it found.
  deep << conf.rdbuf() << "[install]\npublic_downloads_dir = /var/deep/a/downloads\n";
  Write(dir_ + "/install-deep.conf", deep.str());
  // The script's own sshd listens on this port on loopback. It is passed as the third argument,
  // after the directory and the installer.
  base::Result<int> port = e2e::FreePort();
  ASSERT_TRUE(port) << port.error().text();
  auto [code, out] = e2e::RunOnScratchHost(dir_, kFirstInstallHost,
                                           {TORVEX_INSTALL_TESTKEY, std::to_string(*port)}, 600);
  ASSERT_EQ(code, 0) << out;
  auto step = [&](const std::string& name) { return StepOutput(out, name); };
  auto has = [](const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos || text.ends_with(line);
  };
  // A full /etc/ssh stops the edit of sshd_config, which is left as it was
  // with no backup or temporary file beside it.
  const std::string nospace = step("nospace");
  EXPECT_NE(nospace.find(
                "torvex-install: sshd include: edit /etc/ssh/sshd_config: write: No space left on "
                "device"),
            std::string::npos)
      << nospace;
  // The cause named at sshd -t, then everything the run made taken off.
  const std::string nosshd = step("nosshd");
  EXPECT_NE(nosshd.find("torvex-install: reload sshd: sshd -t: exit status 255: "), std::string::npos)
      << nosshd;
  EXPECT_NE(nosshd.find("Missing privilege separation directory: /run/sshd"), std::string::npos) << nosshd;
  // Expected of this run alone, since here sshd_config had already been edited when sshd -t
  // failed. In the run without space the edit never took place, so there was nothing to restore.
  EXPECT_TRUE(has(nosshd, "UNDO RESTORE /etc/ssh/sshd_config")) << nosshd;
  // Both runs must undo the same kinds of things, whatever stopped them: directories, accounts,
  // groups and the home. A WARN in either output fails the test too.
  for (const std::string* failed : {&nospace, &nosshd}) {
    EXPECT_TRUE(has(*failed, "EXIT 1")) << *failed;
    for (const char* line :
         {"[SYS] first install failed: undoing its host changes",
          "UNDO REMOVE /var/torvex/service-repo", "UNDO REMOVE /usr/local/libexec/torvex",
          "UNDO REMOVE-USER _torvex-state", "UNDO REMOVE-GROUP _torvex-public",
          "UNDO REMOVE-HOME /var/empty"}) {
      EXPECT_TRUE(has(*failed, line)) << line << "\n" << *failed;
    }
    EXPECT_EQ(failed->find("WARN"), std::string::npos) << *failed;
  }
  // The parents made for the public downloads go; the one that was there
  // before stays as it was.
  EXPECT_TRUE(has(nosshd, "UNDO REMOVE /var/deep/a")) << nosshd;
  EXPECT_TRUE(has(out, "DEEP 751 daemon adm")) << out;
  // The tag is the first word the script's undone() puts on its lines, so both hosts are checked
  // separately. Owner root matters because /var/torvex stays: had it been left to the removed
  // state account, stat would find no name for its owner.
  for (const char* tag : {"NOSPACE ", "UNDONE "}) {
    for (const char* line : {"passwd=0 group=0", "SSHD_CONFIG_SAME", "SSHD_CONFIG_META_SAME",
                             "VARTORVEX-OWNER root"}) {
      EXPECT_TRUE(has(out, tag + std::string(line))) << tag << line << "\n" << out;
    }
  }
  // A session after the install changes into the home the install made;
  // once it is gone, sshd says so.
  for (const char* line :
       {"HOME 755 root root", "MADE-OUT SESSION", "MISSING-OUT SESSION", "PURGED passwd=0 group=0",
        "KEPT 755 root root", "PURGED-HOME passwd=0 group=0"}) {
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  }
  // Each error line of a session is tagged, so the absence of "MADE-ERR " means that the session
  // with the home present printed no error. HOME_LEFT needs its own entry, since "LEFT " with its
  // blank does not match it.
  for (const char* absent : {"LEFT ", "INHOME ", "MADE-ERR ", "HOME_LEFT"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
  }
  EXPECT_NE(out.find("MISSING-ERR Could not chdir to home directory /var/empty"), std::string::npos) << out;
  // Of what the runs made only the installer's own directories stay: its
  // state, backups and run lock.
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> etc_ssh;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string tag, kind, what;
    // Splits a line into its first three words. "NOSPACE VARTORVEX install-state" gives the entry
    // in `what`, while "NOSPACE-ETCSSH fill" has the file name already in `kind`. Shorter lines
    // leave the rest empty and match none of the cases.
    f >> tag >> kind >> what;
    if (tag == "NOSPACE-ETCSSH") etc_ssh.push_back(kind);
    if (kind == "VARTORVEX") {
      EXPECT_EQ(what.rfind("install-", 0), 0u) << line;
    }
    // NEWDIR lines come from comparing the directory lists before and after a failed run, so a
    // directory not named here is a leftover.
    if (kind == "NEWDIR") {
      EXPECT_TRUE(what == "/var/run" || what == "/var/torvex" ||
                  what.rfind("/var/torvex/install-", 0) == 0)
          << line;
    }
  }
  // The comparison is exact and relies on the sorted order of ls. A backup or temporary file left
  // in /etc/ssh would show as one more entry.
  EXPECT_EQ(etc_ssh, (std::vector<std::string>{"fill", "sshd_config", "sshd_config.d"})) << out;
  // After an undone install, as after a complete purge, no state file may remain; otherwise the
  // purge would find something to do instead of saying this.
  for (const char* name : {"purge-undone", "purge-again", "purge-home-again"}) {
    EXPECT_TRUE(has(step(name), "torvex-install: nothing installed (no state found)")) << step(name);
  }
  const std::string apply = step("apply");
  EXPECT_TRUE(has(apply, "[UP] installed release=r1 files=7")) << apply;
  EXPECT_TRUE(has(apply, "EXIT 0")) << apply;
  const std::string purge = step("purge");
  // The first line is the plan, with its condition, and the second reports the removal as done.
  // Both are needed: the plan alone would not show that the home went away.
  EXPECT_TRUE(has(purge, "  REMOVE-HOME /var/empty (when empty)")) << purge;
  EXPECT_TRUE(has(purge, "REMOVE-HOME /var/empty")) << purge;
  EXPECT_TRUE(has(purge, "EXIT 0")) << purge;

  // A home that was there before is the host's: used, never removed.
  EXPECT_TRUE(has(step("apply-home"), "EXIT 0")) << step("apply-home");
  const std::string purge_home = step("purge-home");
  EXPECT_TRUE(has(purge_home, "EXIT 0")) << purge_home;
  // The search is for upper case, so the step's own name "purge-home" does not trip it. The EXIT
  // check before it makes sure that the step really ran.
  EXPECT_EQ(purge_home.find("HOME"), std::string::npos) << purge_home;
}

// Adoption may record a release only when the files on the host are exactly that release. The
// script introduces one difference at a time and repairs it before the next, so each refusal can
// be tied to a single cause.
TEST_F(InstallE2ETest, AdoptsAHandLaidReleaseAndRefusesAnyDifference) {
  ASSERT_NO_FATAL_FAILURE(PublishBuild());
  // The configuration already in its v2 form. The script installs it after the "pending" step,
  // which needs the v1 file to provoke the refusal over a migration.
  Write(dir_ + "/server.v2.json",
        "{\"schema\": \"torvex.server-toolchain/v2\", \"display_name\": \"E2E\", \"invitation\": "
        "{\"server_id\": \"srv-e2e\"}}\n");
  auto [code, out] = e2e::RunOnScratchHost(dir_, kAdopt, {TORVEX_INSTALL_TESTKEY}, 300);
  ASSERT_EQ(code, 0) << out;
  auto step = [&out = out](const std::string& name) { return StepOutput(out, name); };
  const std::string refused =
      "torvex-install: cannot adopt release r1: local installation does not exactly match signed "
      "baseline: ";
  // The first entry spells out its pair type, from which the braced entries after it take theirs.
  // Joining prefix, reason and EXIT line in one search also proves that nothing was printed
  // between the reason and the exit.
  for (const auto& [name, why] : {
           std::pair<std::string, std::string>{"pending",
                                               "/etc/torvex/server.json requires config migration "
                                               "torvex.server-toolchain/v1 -> torvex.server-toolchain/v2"},
           {"mode", "/usr/local/sbin/torvex-admin is METADATA"},
           {"missing", "/usr/local/libexec/torvex/torvex-worker is ADD"},
       }) {
    EXPECT_NE(step(name).find(refused + why + "\nEXIT 1"), std::string::npos) << step(name);
  }
  EXPECT_EQ(out.find("STATE_BEFORE_ADOPT"), std::string::npos) << out;
  const std::string adopt = step("adopt");
  EXPECT_NE(adopt.find("[UP] adopted release=r1 files=7 (no payload changed)\nEXIT 0"), std::string::npos)
      << adopt;
  // The script compares inode, modification time, mode, owner, group and size of each target
  // before and after. Rewriting a file with identical bytes would still change its time or inode,
  // so this catches more than a content check.
  EXPECT_NE(out.find("PAYLOAD_UNTOUCHED\n"), std::string::npos) << out;
  EXPECT_NE(step("again").find("torvex-install: cannot adopt: installer state already exists\nEXIT 1"),
            std::string::npos)
      << step("again");
  // Adopting starts the record without a history entry, since there is no earlier release to go
  // back to. A rollback must refuse instead of removing files the installer did not place.
  EXPECT_NE(step("rollback").find("torvex-install: no install history to roll back\nEXIT 1"),
            std::string::npos)
      << step("rollback");
  // Already set up: no accounts, directories or secrets, only the reload
  // the changed fragment needs.
  const std::string apply2 = step("apply2");
  EXPECT_NE(apply2.find("EXIT 0"), std::string::npos) << apply2;
  EXPECT_NE(apply2.find("UPDATE /usr/local/sbin/torvex-install "), std::string::npos) << apply2;
  // The "sshd reloaded" task line must be missing although RELOADS is 1 below: the reload comes
  // from the changed fragment, not from the first install's system tasks.
  for (const char* task : {"[SYS] users created", "[SYS] state directories ready", "[SYS] secrets generated",
                           "[SYS] sshd reloaded"}) {
    EXPECT_EQ(apply2.find(task), std::string::npos) << task << "\n" << apply2;
  }
  EXPECT_NE(apply2.find("[SYS] capacity cron installed/repaired"), std::string::npos) << apply2;
  // ACCOUNTS is 1 because the script created _torvex-state by hand and no other. A run of the
  // account task would have raised the count.
  for (const char* line : {"RELOADS 1", "ACCOUNTS 1", "R2_BYTES"}) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("SSHD_BACKUP"), std::string::npos) << out;
}

// Covers two gates that must hold before the host is touched: a stop file, which refuses at once,
// and a lock held by another process, which refuses after a bounded wait. The last step shows that
// neither refusal leaves anything that blocks a normal install.
TEST_F(InstallE2ETest, StopsAndAHeldGateRefuseBeforeAnythingChanges) {
  base::Result<std::vector<e2e::ReleaseFile>> r1 = e2e::BuildFiles(Programs(false));
  ASSERT_TRUE(r1) << r1.error().text();
  Publish({"r1", 1, *r1, {}});
  // The activation root must be the directory the script calls A, since the stop file and the
  // writers' lock are put there.
  Write(dir_ + "/server.v2.json",
        "{\"schema\": \"torvex.server-toolchain/v2\", \"display_name\": \"E2E\", \"invitation\": "
        "{\"server_id\": \"srv-e2e\"}, \"activation\": {\"root\": \"/var/torvex-activation\"}}\n");
  Write(dir_ + "/stop.json",
        "{\"schema\": \"torvex.installation-stop/v1\", \"operation_id\": "
        "\"3f9a1c2e-7b4d-4e8f-a1b2-c3d4e5f60718\", \"previous_manifest_sha256\": "
        "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\", "
        "\"candidate_manifest_sha256\": "
        "\"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752\", "
        "\"requested_at\": \"2026-01-01T00:00:00Z\"}\n");
  auto [code, out] = e2e::RunOnScratchHost(dir_, kRefusals, {TORVEX_INSTALL_TESTKEY}, 300);
  ASSERT_EQ(code, 0) << out;
  const std::string stopped = "torvex-install: server admission stopped for a coordinated installation\nEXIT 1";
  // The message has to follow the step's header directly. Had the run lock been tried first, the
  // text about an action already running would stand here instead.
  EXPECT_NE(out.find("== stopped\n" + stopped), std::string::npos) << out;
  EXPECT_NE(out.find("== stopped-rollback\n" + stopped), std::string::npos) << out;
  // The texts are searched for from this step onward, so the refusals of the earlier steps cannot
  // satisfy them.
  const std::size_t held = out.find("== held\n");
  ASSERT_NE(held, std::string::npos) << out;
  EXPECT_NE(out.find("deadline", held), std::string::npos) << out;
  EXPECT_NE(out.find("EXIT 1", held), std::string::npos) << out;
  std::smatch waited;
  ASSERT_TRUE(std::regex_search(out, waited, std::regex("WAITED ([0-9]+)"))) << out;
  // The lock is held for 20 s and the clock starts about 1 s later, so it would come free near 19.
  // At least 14 shows that the installer waited for the gate; at most 19, together with EXIT 1,
  // shows that it gave up by itself.
  EXPECT_GE(std::stoi(waited[1]), 14) << out;
  EXPECT_LE(std::stoi(waited[1]), 19) << out;
  EXPECT_EQ(out.find("LEFT "), std::string::npos) << out;
  EXPECT_NE(out.find("[UP] installed release=r1 files=7\nEXIT 0"), std::string::npos) << out;
}

// A crash driver stops the install at named points, and the normal program's next --check must
// recover. Both a first install and an upgrade are tried, since one falls back to nothing and the
// other to r1.
TEST_F(InstallE2ETest, KilledAtEachCheckpointTheNextActionRecovers) {
  // Small programs: the point is the sequence, not the bytes.
  const std::vector<e2e::BuildProgram> one = {{"/usr/bin/svnmucc", "{sbin_dir}/svnmucc"},
                                              {"/usr/bin/svnlook", "{libexec_dir}/torvex/svnlook"},
                                              {"/usr/bin/svnversion", "{libexec_dir}/torvex/svnversion"}};
  base::Result<std::vector<e2e::ReleaseFile>> r1 = e2e::BuildFiles(one);
  ASSERT_TRUE(r1) << r1.error().text();
  Publish({"r1", 1, *r1, {}});
  // Together with the trailer added to element 0, r2 holds each kind of change: svnmucc is
  // updated, svnlook stays the same, svndumpfilter is new and svnversion becomes an orphan.
  std::vector<e2e::BuildProgram> two = {one[0], one[1], {"/usr/bin/svndumpfilter", "{sbin_dir}/svndumpfilter"}};
  base::Result<std::vector<e2e::ReleaseFile>> r2 = e2e::BuildFiles(two, "# second\n");
  ASSERT_TRUE(r2) << r2.error().text();
  (*r2)[0].content += "trailer\n";
  Publish({"r2", 2, *r2, {"{libexec_dir}/torvex/svnversion"}});
  auto [code, out] = e2e::RunOnScratchHost(
      dir_, kCheckpoints, {TORVEX_INSTALL_TESTKEY, TORVEX_INSTALL_CRASH_DRIVER}, 600);
  ASSERT_EQ(code, 0) << out;
  std::istringstream lines(out);
  std::string line;
  int verified = 0, killed = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("KILLED ", 0) == 0) {
      ++killed;
      // 137 is 128 + 9, the shell's status for a process ended by SIGKILL. Another status would
      // mean that the named checkpoint was never reached, and that the recovery after it proved
      // nothing.
      EXPECT_TRUE(line.ends_with(" 137")) << line;
    }
    if (line.rfind("VERIFY ", 0) != 0) continue;
    ++verified;
    std::istringstream f(line);
    std::string tag, step, rel, bad, history, dirs, tmp, journal;
    f >> tag >> step >> rel >> bad >> history >> dirs >> tmp >> journal;
    EXPECT_EQ(bad, "bad=0") << line;
    // substr(8) drops "history=", so "history=1" demands "dirs=1": one backup directory per
    // history entry, with none left over from the interrupted run.
    EXPECT_EQ(dirs, "dirs=" + history.substr(8)) << line;
    EXPECT_EQ(tmp, "tmp=0") << line;
    EXPECT_EQ(journal, "journal=0") << line;
    // Step names look like "file-installed:4-upgrade" and "file-installed:4-upgrade-rerun", so the
    // kind of run is found inside the name and the rerun at its end.
    const bool first = step.find("-first") != std::string::npos;
    // Saving the state is the point of commitment. A kill at state-saved keeps the new release, a
    // kill at an earlier checkpoint goes back to no release or to r1, and after the rerun the
    // wanted release must be there in either case.
    if (step.ends_with("-rerun")) {
      EXPECT_EQ(rel, first ? "release=r1" : "release=r2") << line;
    } else if (step.rfind("state-saved", 0) == 0) {
      EXPECT_EQ(rel, first ? "release=r1" : "release=r2") << line;
    } else {
      EXPECT_EQ(rel, first ? "release=none" : "release=r1") << line;
    }
  }
  // Seven points with two runs each make 14, less the upgrade at system-tasks-done, which the
  // script skips: 13. Each is verified after recovery and again after the rerun, so 26. The counts
  // catch a script that ended early.
  EXPECT_EQ(killed, 13) << out;
  EXPECT_EQ(verified, 26) << out;
  for (const char* up : {"first", "upgrade"}) {
    EXPECT_NE(out.find(std::string("NEXT journal-saved:1 ") + up +
                       " [RECOVERY] restored pre-upgrade files for interrupted release="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("NEXT state-saved:1 ") + up +
                       " [RECOVERY] removed journal for committed release="),
              std::string::npos)
        << out;
  }
  // The system record was kept: the rerun runs no system tasks at all,
  // where a first install after a wiped state runs them again.
  EXPECT_EQ(out.find("RERUN system-tasks-done:1 "), std::string::npos) << out;
  // The list is empty because earlier rounds on the same host had already created the accounts.
  // The script wipes the state between rounds but not the accounts, so the task runs and finds
  // nothing to create.
  EXPECT_NE(out.find("RERUN journal-saved:1 first [SYS] users created: []"), std::string::npos) << out;
}

// A file of a few hundred MiB that differs from release to release.
std::string Big(char tag) {
  // One block of 1 MiB in a fixed mixed pattern, repeated 192 times. The size makes writing the
  // file take long enough for a timed kill to land in the middle of it.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string out;
  out.reserve(std::size_t{192} << 20);
  for (int i = 0; i < 192; ++i) {
    // The first byte of each block tells the release and the second its position, 0 to 191. A file
    // mixed from two releases, cut short or with blocks out of place therefore cannot compare
    // equal to either payload.
    block[0] = tag;
    block[1] = static_cast<char>(i);
    out += block;
  }
  return out;
}

// Unlike the checkpoint test, the kills come by the clock, so where they land varies from run to
// run. The expectations therefore ask what must be true after any kill, and are stricter only once
// an action was allowed to finish.
TEST_F(InstallE2ETest, KilledAtRandomMomentsTheRerunFinishesOrRestores) {
  for (const auto& [id, seq, tag] : {std::tuple{"r1", 1, 'a'}, std::tuple{"r2", 2, 'b'}}) {
    // The cast is needed because braces do not accept a narrowing conversion from the tuple's int
    // to an unsigned sequence number.
    e2e::ReleaseSpec spec{id, static_cast<std::uint64_t>(seq), {}, {}};
    spec.files.push_back({"data/payload.bin", "{libexec_dir}/torvex/payload.bin", "file", "0644", "root",
                          "root", Big(tag)});
    base::Result<std::vector<e2e::ReleaseFile>> rest =
        e2e::BuildFiles({{TORVEX_INSTALL_TESTKEY, "{sbin_dir}/torvex-install"}},
                        std::string(seq == 2 ? "# second\n" : ""));
    ASSERT_TRUE(rest) << rest.error().text();
    spec.files.insert(spec.files.end(), rest->begin(), rest->end());
    Publish(spec);
  }
  auto [code, out] = e2e::RunOnScratchHost(dir_, kKills, {TORVEX_INSTALL_TESTKEY}, 800);
  ASSERT_EQ(code, 0) << out;
  std::istringstream lines(out);
  std::string line;
  int states = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("STATE ", 0) != 0) continue;
    ++states;
    std::istringstream f(line);
    std::string tag, step, rel, whole, tmp;
    f >> tag >> step >> rel >> whole >> tmp;
    EXPECT_EQ(whole, "whole") << line;
    EXPECT_EQ(tmp, "tmp=0") << line;
    // After a killed apply the release may be r1 or r2, so only wholeness is asked of it. The
    // repeated apply must end at r2 and the completed rollback at r1.
    if (step.rfind("reapply-", 0) == 0) {
      EXPECT_EQ(rel, "r2") << line;
    }
    if (step.rfind("rollback-", 0) == 0) {
      EXPECT_EQ(rel, "r1") << line;
    }
  }
  // Five delays with three STATE lines each. Fewer would mean that the script broke off before it
  // had tried them all.
  EXPECT_EQ(states, 15) << out;
  for (const char* bad : {"BASE_FAILED", "REAPPLY_FAILED", "REROLLBACK_FAILED", "PAYLOAD_LEFT"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
  }
  // The killed purge either finished or left its steps for the rerun.
  EXPECT_TRUE(out.find("PURGE [UP] purge complete\n") != std::string::npos ||
              out.find("PURGE torvex-install: nothing installed (no state found)\n") != std::string::npos)
      << out;
  // Holds for both endings of the purge: whether the kill came too late or the rerun did the work,
  // no account may remain.
  EXPECT_NE(out.find("ACCOUNTS 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace torvex
