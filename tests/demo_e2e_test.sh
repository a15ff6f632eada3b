#!/bin/bash
# scripts/demo --once as root, end to end, then interrupted with SIGINT in
# the middle of its steps: every step's line, and the host's accounts, sshd
# configuration, crontab spool and /usr/local unchanged afterwards, with no
# scratch directory or listener left.
#   tests/demo_e2e_test.sh <source dir> <build dir>
set -uo pipefail
src="$1"
build="$2"
PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail=0
bad() { echo "FAIL: $*"; fail=1; }

work="$(mktemp -d /tmp/demo-e2e.XXXXXX)"
trap 'rm -rf "$work"' EXIT

snapshot() {
  sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow
  find /etc/ssh /var/spool/cron /usr/local/sbin /usr/local/libexec -printf '%p %m %U %G %s %T@\n' 2>/dev/null | sort
  find /etc/ssh /var/spool/cron -type f -exec sha256sum {} + 2>/dev/null | sort
  ls -A /etc/torvex 2>/dev/null | sed 's/^/etc-torvex /'
  ls -d /run/sshd 2>/dev/null
}

# Four consecutive loopback ports nobody listens on, below the ephemeral
# range, so that the sockets other tests open on port 0 meanwhile cannot
# take them.
free_base() {
  local b i taken low
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 50); do
    b=$((10000 + RANDOM % (low - 10004)))
    taken=0
    for i in 0 1 2 3; do ss -Hltn "sport = :$((b + i))" | grep -q . && taken=1; done
    [ "$taken" = 0 ] && { echo "$b"; return; }
  done
  echo 0
}

listening() { ss -Hltn "sport >= :$1 and sport <= :$(($1 + 3))" | grep -q .; }

# run NAME [TRIGGER [MODE]]: the demo with --once (MODE "serve": without);
# with TRIGGER, SIGINT 1 s after a line matching it has appeared.
run() {
  local name="$1" trigger="${2:-}" base pid rc i once=--once
  [ "${3:-}" = serve ] && once=
  base="$(free_base)"
  [ "$base" != 0 ] || { bad "$name: no free ports"; return; }
  snapshot > "$work/$name.before"
  TORVEX_BUILD_DIR="$build" timeout -s KILL 900 "$src/scripts/demo" $once --port-base "$base" \
    > "$work/$name.out" 2>&1 &
  pid=$!
  if [ -n "$trigger" ]; then
    for ((i = 0; i < 6000; i++)); do
      grep -Eq "$trigger" "$work/$name.out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    sleep 1
    # Whatever listens on the demo's ports listens on loopback only.
    ss -Hltn "sport >= :$base and sport <= :$((base + 3))" | awk '{print $4}' > "$work/$name.listen"
    grep -v '^127\.0\.0\.1:' "$work/$name.listen" && bad "$name: listening beyond loopback"
    kill -INT "$pid" 2>/dev/null
    # Bounded: the demo stops within 30 s of the signal.
    for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      bad "$name: still running 30 s after SIGINT"
      pkill -KILL -P "$pid"; kill -KILL "$pid"
    fi
  fi
  wait "$pid"
  rc=$?
  echo "--- $name (exit $rc)"
  cat "$work/$name.out"
  snapshot > "$work/$name.after"
  diff "$work/$name.before" "$work/$name.after" > "$work/$name.diff" || { bad "$name: host changed"; cat "$work/$name.diff"; }
  scratch="$(sed -n 's/^demo: scratch-host: ok in .*; evidence: \([^ ]*\) .*/\1/p' "$work/$name.out")"
  [ -n "$scratch" ] || bad "$name: no scratch-host line"
  [ -n "$scratch" ] && [ -e "$scratch" ] && bad "$name: scratch directory $scratch left"
  listening "$base" && bad "$name: something still listens on ports $base..$((base + 3))"
  echo "$rc" > "$work/$name.rc"
}

run full
[ "$(cat "$work/full.rc")" = 0 ] || bad "full: exit $(cat "$work/full.rc")"
for s in build scratch-host release-key keyed-installer release svnserve configure install \
  prepare-services smtp-sink mail-pass sshd public-authority links nginx ticket onboard \
  client-build deploy-helper tunnel-login svn vadir; do
  grep -Eq "^demo: $s: ok in [0-9]+\.[0-9] s; evidence: ." "$work/full.out" || bad "full: no line for step $s"
done
grep -q "^demo: served in [0-9.]* s from the start" "$work/full.out" || bad "full: no served line"
grep -q "^X-Envelope-To: client@demo.torvex.invalid" "$build/demo-output/mail/mail-1.eml" || bad "full: no invitation mail"
grep -q '"status":"accepted"' "$build/demo-output/onboard.log" || bad "full: onboarding not accepted"
[ -s "$build/demo-output/mail/mail-2.eml" ] || bad "full: no tunnel code mail"
grep -q '^\[UP\] installed release=demo1' "$build/demo-output/install.log" || bad "full: install did not finish"
grep -q "alert capacity --scheduled # torvex-capacity-v1" "$build/demo-output/install.log" || bad "full: no cron line"
# The client was deployed, and what it committed came back unchanged.
grep -q '"schema":"torvex.worker-result/v1","status":"active"' "$build/demo-output/deploy-result.json" ||
  bad "full: the client was not deployed"
[ "$(cat "$build/demo-output/checkout/docs/hello.txt" 2>/dev/null)" = "A first file from the demo client." ] ||
  bad "full: the checkout does not hold the committed file"
[ "$(stat -c %s "$build/demo-output/checkout/docs/random.bin" 2>/dev/null)" = 32768 ] ||
  bad "full: the checkout does not hold the committed binary file"
grep -q "^large file: 8388608 bytes sent and fetched back" "$build/demo-output/vadir.log" ||
  bad "full: the large file did not come back"

# The public share of docs: its steps, the page's picture at the page's size,
# and the files and the bundle a visitor fetched, byte-identical with the
# commit.
for s in share share-fetch share-screenshot; do
  grep -Eq "^demo: $s: ok in [0-9]+\.[0-9] s; evidence: ." "$work/full.out" || bad "full: no line for step $s"
done
grep -Eq "^demo: share page served in [0-9]+\.[0-9] s from the start" "$work/full.out" ||
  bad "full: no share page served line"
share="$build/demo-output/share"
committed="$build/demo-output/checkout/docs"
/usr/bin/python3 - "$share/share-page.png" "$share/share-page.json" <<'PY' || bad "full: the share page's picture"
import json, struct, sys
png = open(sys.argv[1], "rb").read(24)
page = json.load(open(sys.argv[2]))
assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR", "not a PNG"
size = struct.unpack(">II", png[16:24])
assert size == (page["width"], page["height"]), "PNG %s, page %s" % (size, page)
assert page["names"] == ["hello.txt", "random.bin"], page["names"]
PY
[ "$(ls "$share/files" 2>/dev/null)" = "$(ls "$committed")" ] || bad "full: the fetched files are not the committed ones"
for f in "$committed"/*; do
  cmp -s "$f" "$share/files/$(basename "$f")" || bad "full: the fetched $(basename "$f") differs from the commit"
done
unzip -tq "$share/docs.zip" > /dev/null || bad "full: the bundle fails unzip -t"
rm -rf "$work/bundle" && mkdir -p "$work/bundle"
unzip -q -d "$work/bundle" "$share/docs.zip" && diff -r "$work/bundle" "$committed" ||
  bad "full: the bundle's entries are not the committed files"
# nginx answered over https with the link service behind it.
grep -qx "404" "$build/demo-output/nginx.log" || bad "full: the link service did not answer through nginx"

# The upload walk: a visitor's file through the channel's page, scanned by
# clamscan and shelved by upload-reap, reads back as committed.
up="$build/demo-output/upload"
for s in av-signatures upload-channel upload upload-reap upload-near-limit; do
  grep -Eq "^demo: $s: ok in [0-9]+\.[0-9] s; evidence: ." "$work/full.out" || bad "full: no line for step $s"
done
grep -Eq '^[0-9a-f]{32}:45:Torvex\.Demo\.Sample$' "$build/demo-output/av-signatures.log" ||
  bad "full: no hash signature written"
grep -q '"type":"CREATE_UPLOAD_CHANNEL","status":"ok"' "$up/channel.json" || bad "full: no upload channel"
grep -q "^X-Envelope-To: uploader@demo.torvex.invalid" "$up/invitation.eml" || bad "full: no upload invitation mail"
grep -q "Plik został przyjęty do sprawdzenia" "$up/receipt.html" || bad "full: the receipt does not say it was taken"
grep -qx "accepted=1 rejected=0 failed=0" "$build/demo-output/upload-reap.log" || bad "full: upload-reap did not accept it"
grep -q '"repo_path":"raporty/raport.bin"' "$up/shelf.json" || bad "full: the shelf does not list the upload"
head -n 1 "$up/sent.bin" 2>/dev/null | grep -qx "A report sent through the demo upload channel." ||
  bad "full: not the uploaded file"
[ "$(stat -c %s "$up/sent.bin" 2>/dev/null)" -gt 16384 ] 2>/dev/null || bad "full: the uploaded file is short"
cmp -s "$up/sent.bin" "$up/shelved.bin" || bad "full: the shelved file differs from the uploaded one"
# A form declared just above the upload limit reached the program through nginx.
grep -q "Przestrzeń niedostępna" "$up/near-limit.html" || bad "full: nginx refused a form just above the upload limit"
# The interrupted runs below write over the full run's evidence.
# Interrupted while the browser takes the page's picture.
run sigint-share-fetch "^demo: share-fetch: ok"
rc="$(cat "$work/sigint-share-fetch.rc")"
[ "$rc" = 130 ] || bad "sigint-share-fetch: exit $rc, not 130"
# Interrupted inside the upload walk.
run sigint-upload "^demo: share-screenshot: ok"
rc="$(cat "$work/sigint-upload.rc")"
[ "$rc" = 130 ] || bad "sigint-upload: exit $rc, not 130"
grep -q "^demo: share-screenshot: ok" "$work/sigint-upload.out" || bad "sigint-upload: the walk never reached the upload"

# Inside a step: the signal comes 1 s after the step before it ended.
for trigger in scratch-host release svnserve configure tunnel-login; do
  run "sigint-$trigger" "^demo: $trigger: ok"
  rc="$(cat "$work/sigint-$trigger.rc")"
  [ "$rc" = 130 ] || bad "sigint-$trigger: exit $rc, not 130"
done
# While serving.
run sigint-serving "^demo: running" serve
rc="$(cat "$work/sigint-serving.rc")"
[ "$rc" = 130 ] || bad "sigint-serving: exit $rc, not 130"
grep -q "^demo: served in" "$work/sigint-serving.out" || bad "sigint-serving: never served"
[ "$(wc -l < "$work/sigint-serving.listen")" -ge 4 ] || bad "sigint-serving: not all four ports listened"

[ "$fail" = 0 ] && echo "PASS"
exit "$fail"
