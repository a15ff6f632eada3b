#!/bin/sh
# What the end-to-end tests add to the host for all of them to share: the
# server's accounts and group (made by the first test that needs them),
# sshd's privilege separation directory, and what the host's own tools
# write below /run as the tests use them (mount(8)'s table of user-space
# options, the message of the day of a PAM session). `record` notes which of them the
# host had before the run; `restore` removes, after the last test, only
# what the run added, so that an installed server's accounts stay.
#   tests/host_leftovers.sh record|restore <state file>
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
mode=$1
state=$2

# Aliases before the state account: its group is their primary group too.
users="_torvex-client _torvex-data _torvex-tunnel _torvex-onboard _torvex-recovery _torvex-state _torvex-links"
groups="_torvex-public _torvex-state _torvex-links"
files="/run/motd.dynamic /run/mount/utab /run/mount/utab.lock"
dirs="/run/sshd /run/mount"

if [ "$(id -u)" -ne 0 ]; then
  exit 0 # without root the tests make none of these
fi

case $mode in
record)
  {
    for u in $users; do getent passwd "$u" >/dev/null && echo "user $u"; done
    for g in $groups; do getent group "$g" >/dev/null && echo "group $g"; done
    for f in $files; do [ -e "$f" ] && echo "file $f"; done
    for d in $dirs; do [ -e "$d" ] && echo "dir $d"; done
    true
  } > "$state.tmp"
  mv "$state.tmp" "$state"
  ;;
restore)
  [ -f "$state" ] || { echo "no record $state: nothing removed" >&2; exit 0; }
  had() { grep -qxF "$1" "$state"; }
  status=0
  for u in $users; do
    if ! had "user $u" && getent passwd "$u" >/dev/null; then
      userdel "$u" || status=1
    fi
  done
  for g in $groups; do
    if ! had "group $g" && getent group "$g" >/dev/null; then
      groupdel "$g" || status=1
    fi
  done
  for f in $files; do
    if ! had "file $f" && [ -f "$f" ]; then
      rm -f "$f" || status=1
    fi
  done
  for d in $dirs; do
    if ! had "dir $d" && [ -d "$d" ]; then
      rmdir "$d" || status=1
    fi
  done
  rm -f "$state"
  exit $status
  ;;
*)
  echo "usage: $0 record|restore <state file>" >&2
  exit 64
  ;;
esac
