# The client's side of the demo's first day, sourced by scripts/demo once the
# client holds its tunnel code: the tunnel login with the mailed code and the
# deployment through the client's deploy helper. It uses scripts/demo's
# step and daemon functions and its variables (S, src, build, out, client,
# mail_dir, sshd_port).

client_programs=(torvex_demo_deploy_helper torvex_tunnel_askpass)
deploy_helper="$build/tests/torvex_demo_deploy_helper"
askpass="$build/tests/torvex_tunnel_askpass"

client_build() { cmake --build "$build" -j4 --target "${client_programs[@]}"; }
step client-build "$out/client-build.log (${client_programs[*]})" client_build

# The client makes its reconnect key and starts its deploy helper before it
# logs in; the helper lets in only the server's worker key.
ssh-keygen -q -t ed25519 -N "" -C "torvex demo client reconnect" -f "$client/reconnect"
daemon deploy-helper "$deploy_helper" /etc/torvex/worker_ed25519.pub "$sshd_port" \
  "$client/known_hosts" "$client"

helper_up() {
  local i
  for ((i = 0; i < 200; i++)); do
    if [ -s "$S/logs/deploy-helper.out" ] && head -n 1 "$S/logs/deploy-helper.out" | grep -q '^[0-9]* ssh-ed25519 '; then
      head -n 1 "$S/logs/deploy-helper.out"
      return 0
    fi
    gone deploy-helper && return 1
    sleep 0.1
  done
  echo "demo: the deploy helper did not listen within 20 s"
  return 1
}
step deploy-helper "$out/deploy-helper.log (its port and host key), $out/deploy-helper.out" helper_up

# The tunnel login: the mailed code answers the keyboard-interactive prompt,
# the assigned port is forwarded back to the helper, and the tunnel session
# on standard input names the helper's host key and the reconnect key.
tunnel_login() {
  set -e
  local code port helper_port helper_key
  code="$(grep -oE '[A-Z2-7]{8}-[A-Z2-7]{16}' "$mail_dir/mail-2.eml" | head -n 1)"
  [ -n "$code" ] || { echo "no tunnel code in $mail_dir/mail-2.eml"; return 1; }
  port="$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["assigned_reverse_port"])' \
    < "$client/onboard-response.json")"
  read -r helper_port helper_key < <(head -n 1 "$S/logs/deploy-helper.out")
  /usr/bin/python3 -c 'import json,sys; print(json.dumps({"schema": "torvex.tunnel-session/v2",
    "deploy_request_id": sys.argv[1], "helper_host_public_key": sys.argv[2],
    "reconnect_public_key": sys.argv[3]}, separators=(",", ":")))' \
    "$(cat /proc/sys/kernel/random/uuid)" "$helper_key" "$(cut -d' ' -f1,2 "$client/reconnect.pub")" \
    > "$client/tunnel-session.json"
  cat "$client/tunnel-session.json"
  HOME="$client" SSH_ASKPASS="$askpass" SSH_ASKPASS_REQUIRE=force TORVEX_ASKPASS_CODE="$code" \
    TORVEX_ASKPASS_LOG="$client/tunnel-prompt" \
    timeout 120 setsid -w ssh -F /dev/null -T -p "$sshd_port" \
      -o PreferredAuthentications=keyboard-interactive -o PubkeyAuthentication=no \
      -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$client/known_hosts" \
      -o NumberOfPasswordPrompts=1 -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
      -R "127.0.0.1:$port:127.0.0.1:$helper_port" \
      _torvex-tunnel@127.0.0.1 "torvex tunnel-v1" < "$client/tunnel-session.json" \
      > "$client/deploy-result.json"
  cat "$client/deploy-result.json"
  grep -q '"schema":"torvex.worker-result/v1","status":"active"' "$client/deploy-result.json"
  [ -s "$client/installation" ] || { echo "the helper kept no installation key"; return 1; }
  cp "$client/deploy-result.json" "$client/installation.pub" "$out/"
}
step tunnel-login "$out/deploy-result.json (the worker's result: active; the client's key $out/installation.pub)" tunnel_login
