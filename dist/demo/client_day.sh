# The client's side of the demo's first day, sourced by scripts/demo once the
# client holds its tunnel code: the tunnel login with the mailed code and the
# deployment through the client's deploy helper, a repository with a commit
# and a checkout over svn+ssh, and a large file through the large-file door.
# It uses scripts/demo's step, daemon and gone functions and its variables
# (S, src, build, out, client, mail_dir, sshd_port).

# json_get KEY... < JSON: the member the keys lead to (a number indexes a
# list).
json_get() { /usr/bin/python3 -c 'import json,sys
v = json.load(sys.stdin)
for k in sys.argv[1:]:
    v = v[int(k)] if isinstance(v, list) else v[k]
print(v)' "$@"; }

client_programs=(torvex_demo_deploy_helper torvex_tunnel_askpass torvex_demo_vadir_client)
deploy_helper="$build/tests/torvex_demo_deploy_helper"
askpass="$build/tests/torvex_tunnel_askpass"
vadir_client="$build/tests/torvex_demo_vadir_client"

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
  port="$(json_get assigned_reverse_port < "$client/onboard-response.json")"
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

# --- a repository, a commit and a checkout over svn+ssh ----------------------
# The client's own ssh settings: url_prefix names no port, so the client's
# ssh config gives the demo's sshd port and the installation key.
cat > "$client/ssh_config" <<SSHCONF
Host 127.0.0.1
  Port $sshd_port
  IdentityFile $client/installation
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking yes
  UserKnownHostsFile $client/known_hosts
  LogLevel ERROR
SSHCONF
client_ssh() {
  HOME="$client" timeout 120 ssh -F "$client/ssh_config" "$@"
}
client_svn() {
  HOME="$client" SVN_SSH="timeout 300 ssh -F $client/ssh_config" \
    svn --non-interactive --no-auth-cache --config-dir "$client/svn-config" "$@"
}

# control TYPE PAYLOAD OPERATION: one ticket to the client's control door;
# prints the result line and fails unless its status is "ok".
control() {
  local client_id ticket result
  client_id="$(json_get client_id < "$client/deploy-result.json")"
  ticket="$(/usr/bin/python3 -c 'import json,sys,uuid,datetime
print(json.dumps({"schema": "torvex.control/v1", "operation_id": sys.argv[3],
  "request_id": str(uuid.uuid4()), "type": sys.argv[1], "client_id": sys.argv[4],
  "created_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
  "payload": json.loads(sys.argv[2])}, separators=(",", ":")))' "$1" "$2" "$3" "$client_id")"
  result="$(printf '%s\n' "$ticket" | client_ssh _torvex-client@127.0.0.1 "torvex control-v1")"
  printf '%s\n' "$result"
  printf '%s\n' "$result" | /usr/bin/python3 -c 'import json,sys; sys.exit(json.load(sys.stdin)["status"] != "ok")'
}

svn_day() {
  set -e
  local op repo_id repo_url
  op="$(cat /proc/sys/kernel/random/uuid)"
  control STORAGE_PREFLIGHT '{"content_bytes":65536,"paths":2}' "$op"
  control CREATE_REPOSITORY '{"name":"Demo documents"}' "$op" > "$client/create.json"
  cat "$client/create.json"
  repo_id="$(json_get result repo_id < "$client/create.json")"
  repo_url="$(json_get result repo_url < "$client/create.json")"
  mkdir -p "$client/import/docs"
  printf 'A first file from the demo client.\n' > "$client/import/docs/hello.txt"
  head -c 32768 /dev/urandom > "$client/import/docs/random.bin"
  client_svn import -m "the demo client's first commit" "$client/import" "$repo_url"
  control INITIAL_COMMIT "{\"repo_id\":\"$repo_id\",\"revision\":1,\"paths\":2}" "$op"
  rm -rf "$client/checkout"
  client_svn checkout -q "$repo_url" "$client/checkout"
  diff -r "$client/import/docs" "$client/checkout/docs"
  client_svn log -q "$repo_url"
  echo "$repo_url" > "$out/repository-url"
  mkdir -p "$out/checkout" && cp -a "$client/checkout/docs" "$out/checkout/"
}
step svn "$out/svn.log ($out/repository-url; checkout in $out/checkout, byte-identical with the commit)" svn_day

# --- a large file through the large-file door --------------------------------
large_mib=8
vadir_day() {
  set -e
  mkdir -p "$client/large"
  HOME="$client" timeout 300 "$vadir_client" "$client/ssh_config" \
    "$(basename "$(cat "$out/repository-url")")" "$large_mib" "$client/large"
}
step vadir "$out/vadir.log ($large_mib MiB sent and fetched back byte-identical through torvex vadir-v1)" vadir_day
