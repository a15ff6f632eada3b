# The demo's upload walk, sourced by scripts/demo after the client's first
# day: an upload channel made by the client for its repository, a visitor's
# upload through the channel's page behind nginx, and the reaper's pass that
# scans the file with the signature upload_prepare.sh wrote and shelves it,
# read back as the client over svn+ssh. It uses scripts/demo's step function
# and helpers (as_state, visitor_curl), client_day.sh's control, client_svn and
# json_get, share_day.sh's share_alias, and upload_out.

visitor_mail=uploader@demo.torvex.invalid
upload_dir="$client/upload"
mkdir -p "$upload_dir"

# The channel: CREATE_UPLOAD_CHANNEL for the client's repository with the
# visitor as its one recipient, under the alias the share walk claimed; the
# invitation comes by mail.
upload_channel() {
  set -e
  local repo_id mail= i
  repo_id="$(json_get result repo_id < "$client/create.json")"
  control CREATE_UPLOAD_CHANNEL "{\"authority_repo_id\":\"$repo_id\",\"slug\":\"skrzynka\",\"recipients\":[\"$visitor_mail\"]}" \
    "$(cat /proc/sys/kernel/random/uuid)" > "$upload_dir/channel.json"
  cat "$upload_dir/channel.json"
  cp "$upload_dir/channel.json" "$upload_out/channel.json"
  # The invitation: the mail to the visitor that names this channel.
  for ((i = 0; i < 300; i++)); do
    for mail in $(grep -l "^X-Envelope-To: $visitor_mail" "$mail_dir"/mail-*.eml 2>/dev/null); do
      /usr/bin/python3 "$src/dist/demo/mail_link.py" "https://127.0.0.1:$web_port/$share_alias/skrzynka?" \
        < "$mail" > "$upload_dir/address" && break 2
    done
    mail=""
    sleep 0.1
  done
  [ -n "$mail" ] || { echo "no invitation to the channel in a mail to $visitor_mail within 30 s"; return 1; }
  echo "invitation: $mail: $(sed 's/invite=.*/invite=.../' "$upload_dir/address")"
  cp "$mail" "$upload_out/invitation.eml"
}
step upload-channel "$upload_out/channel.json, $upload_out/invitation.eml (the visitor's invitation)" upload_channel

# The visitor opens the invited address and sends one file the way the
# page's form does: multipart to the same address, with its folder path.
web_upload() {
  set -e
  local address code
  address="$(cat "$upload_dir/address")"
  { printf 'A report sent through the demo upload channel.\n'; head -c 16384 /dev/urandom; } \
    > "$upload_out/sent.bin"
  visitor_curl -c "$upload_dir/cookies" -b "$upload_dir/cookies" \
    -o "$upload_out/page.html" -w '%{http_code}\n' "$address" > "$upload_dir/page.status"
  echo "page: $(cat "$upload_dir/page.status")"
  [ "$(cat "$upload_dir/page.status")" = 200 ] || return 1
  grep -q 'id="upload-form"' "$upload_out/page.html" || { echo "the page has no upload form"; return 1; }
  code="$(visitor_curl --max-time 120 -c "$upload_dir/cookies" -b "$upload_dir/cookies" -F "relative_path=raporty/raport.bin" -F "file=@$upload_out/sent.bin;filename=raport.bin" \
    -o "$upload_out/receipt.html" -w '%{http_code}' "$address")"
  echo "receipt: $code"
  [ "$code" = 202 ] || { cat "$upload_out/receipt.html"; return 1; }
  grep -q "Plik został przyjęty do sprawdzenia" "$upload_out/receipt.html" ||
    { echo "the receipt does not say the file was taken"; return 1; }
  grep -q "raport.bin — oczekuje na przyjęcie" "$upload_out/receipt.html"
  ls -l /var/torvex-downloads/intake
}
step upload "$upload_out/page.html, $upload_out/receipt.html (202: taken for checking)" web_upload

# The reaper's pass as the operator or a schedule runs it: the state
# account with cron's environment. Then the shelf as the client sees it.
upload_reap() {
  set -e
  local channel_id repo_path repo_url
  as_state env PATH=/usr/bin:/bin HOME=/var/empty SHELL=/bin/sh LOGNAME=_torvex-state \
    /usr/local/libexec/torvex/torvex-worker upload-reap -config /etc/torvex/server.json
  channel_id="$(json_get result channel_id < "$upload_dir/channel.json")"
  repo_url="$(json_get result upload_repo_url < "$upload_dir/channel.json")"
  control LIST_SHELF "{\"channel_id\":\"$channel_id\"}" "$(cat /proc/sys/kernel/random/uuid)" \
    > "$upload_out/shelf.json"
  cat "$upload_out/shelf.json"
  repo_path="$(json_get result items 0 repo_path < "$upload_out/shelf.json")"
  client_svn cat "$repo_url/$repo_path" > "$upload_out/shelved.bin"
  cmp "$upload_out/sent.bin" "$upload_out/shelved.bin"
  client_svn log -v "$repo_url"
  echo "shelved: $repo_url/$repo_path ($(stat -c %s "$upload_out/shelved.bin") bytes, byte-identical)"
}
step upload-reap "$out/upload-reap.log, $upload_out/shelf.json ($upload_out/shelved.bin as committed, byte-identical with the upload)" upload_reap
