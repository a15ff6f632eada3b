/*
 * Gives a shell script a private view of the machine in which /etc, /var, /run and parts of
 * /usr/local are scratch copies. PrepareScratchHost fills a directory once with the files;
 * RunOnScratchHost then enters new mount and process namespaces, lets kSetup mount that directory
 * over the real paths, and hands over to the caller's script. Both report through Run as an exit
 * status with the output. Mounting needs the privileges of root.
 */
#include "tests/harness/scratch_host.hpp"

#include <chrono>
#include <filesystem>

#include "base/command.hpp"
#include "base/context.hpp"

namespace torvex::e2e {
namespace {

// Takes the fixture directory, the body and the body's arguments. The tmpfs mounts hide what was
// below /var and /run, and later steps still use $F, so the fixture must not lie under either. set
// -e stops at the first failed step, before the body runs on a half-built host.
constexpr char kSetup[] = R"SH(
set -e
F="$1"; shift
B="$1"; shift
mount --bind "$F/etc" /etc
mount -t tmpfs -o size=2g,mode=0755 tmpfs /var
# Its own /run, with what a host whose sshd runs has there: sshd -t needs
# the privilege separation directory.
mount -t tmpfs -o size=64m,mode=0755 tmpfs /run
mkdir -m 0755 /run/sshd
mkdir -p /var/spool/cron/crontabs
chgrp crontab /var/spool/cron/crontabs
chmod 1730 /var/spool/cron/crontabs
# An overlay makes the installer's targets where the host lacks them,
# here only.
mkdir -p "$F/usr-local-upper" "$F/usr-local-work"
mount -t overlay overlay \
  -o "lowerdir=/usr/local,upperdir=$F/usr-local-upper,workdir=$F/usr-local-work" /usr/local
for d in sbin libexec; do
  mkdir -p /usr/local/$d
  mount --bind "$F/$d" /usr/local/$d
done
groupadd wheel
set +e
exec /bin/sh -c "$B" sh "$F" "$@"
)SH";

// Standard output comes first and standard error after it, so their order in time is lost. A
// status of -1 means that run itself failed, and the text is then its error.
std::pair<int, std::string> Run(const std::string& path, std::vector<std::string> args, int seconds) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stdout_to = base::Output::Capture(16 << 20);
  cmd.stderr_to = base::Output::Capture(16 << 20);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(seconds));
  base::Result<base::CommandResult> res = cmd.run(ctx);
  cancel();
  if (!res) return {-1, res.error().text()};
  return {res->state.exit_code, res->stdout_data + res->stderr_data};
}

}  // namespace

// ssh-keygen -A -f takes a prefix, so the new host keys land in $F/etc/ssh. The systemctl script
// is not mounted anywhere by kSetup, so a body reaches it through bin below its own $1.
std::pair<int, std::string> PrepareScratchHost(const std::string& dir) {
  for (const char* d : {"bin", "sbin", "libexec"}) std::filesystem::create_directory(dir + "/" + d);
  return Run("/bin/sh", {"-c", R"SH(
set -e
F="$1"
cp -a /etc "$F/etc"
rm -rf "$F/etc/torvex"
sed -i '/^_torvex-/d' "$F/etc/passwd" "$F/etc/shadow" "$F/etc/group" "$F/etc/gshadow"
sed -i 's/\(:\|,\)_torvex-[a-z]*//g' "$F/etc/group" "$F/etc/gshadow"
sed -i '/^wheel:/d' "$F/etc/group" "$F/etc/gshadow"
rm -f "$F"/etc/ssh/ssh_host_*
ssh-keygen -q -A -f "$F"
grep -v '^Include ' "$F/etc/ssh/sshd_config" > "$F/sshd_config"
cat "$F/sshd_config" > "$F/etc/ssh/sshd_config"
chmod 4755 "$F/etc/ssh/sshd_config"
printf '#!/bin/sh\necho "systemctl $*" >> %s/calls\nexit 0\n' "$F" > "$F/bin/systemctl"
chmod 0755 "$F/bin/systemctl"
: > "$F/calls"
)SH", "sh", dir}, 120);
}

std::pair<int, std::string> RunOnScratchHost(const std::string& dir, const std::string& body,
                                             const std::vector<std::string>& args, int seconds) {
    // Its own process table too: userdel looks for processes of an account's
  // uid, and the host's accounts may share the scratch host's uids.
  std::vector<std::string> argv = {"--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private", "/bin/sh", "-c",
                                   kSetup,    "sh",           dir,       body};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run("/usr/bin/unshare", std::move(argv), seconds);
}

}  // namespace torvex::e2e
