# The demo's public share, sourced by scripts/demo after the client's first
# commit: the client publishes the folder docs of its repository as an open
# share, a visitor fetches the share page, its files and a ZIP bundle of the
# folder through nginx, and headless Chromium takes a picture of the page.
# It uses scripts/demo's step and visitor_curl, client_day.sh's control and
# json_get, and their variables (S, src, out, client, web_port, started).

share_alias=demo
share_slug=docs
share_web="https://127.0.0.1:$web_port"
share_out="$out/share"

# The share's address as the server answered it when the share was made.
share_address() { json_get result state_receipt share public_url < "$share_out/create.json"; }

# The share address answers with its redirect to the listing once the
# authority serves the share.
share_served() {
  local i code
  for ((i = 0; i < 200; i++)); do
    code="$(visitor_curl --max-time 5 -o /dev/null -w '%{http_code}' "$share_url" || true)"
    [ "$code" = 303 ] && return 0
    sleep 0.1
  done
  echo "demo: $share_url answered $code, not 303, within 20 s"
  return 1
}

publish_share() {
  set -e
  local repo_id
  rm -rf "$share_out"
  mkdir -p "$share_out"
  repo_id="$(json_get result repo_id < "$client/create.json")"
  # A share's address names its realm by the realm's alias.
  control CLAIM_REALM_ALIAS "{\"alias\":\"$share_alias\"}" "$(cat /proc/sys/kernel/random/uuid)"
  control CREATE_PUBLIC_SHARE "{\"include_state\":true,\"repo_id\":\"$repo_id\",\"source_root\":\"docs\",
    \"slug\":\"$share_slug\",\"object_map\":null}" "$(cat /proc/sys/kernel/random/uuid)" \
    > "$share_out/create.json"
  cat "$share_out/create.json"
  share_url="$(share_address)"
  share_served
}
step share "$share_out/create.json (open share $share_alias/$share_slug of docs)" publish_share
share_url="$(share_address)"
echo "demo: the share's address is $share_url"

# As a visitor: the share address, its redirect to the listing with the
# visit, every file the listing links and the bundle of all of them, each
# byte-identical with the commit.
fetch_share() {
  set -e
  local location kind name address committed="$out/checkout/docs"
  rm -rf "$share_out/files" "$share_out/bundle"
  mkdir -p "$share_out/files" "$share_out/bundle"
  visitor_curl -o /dev/null -D "$share_out/address.headers" "$share_url"
  head -n 1 "$share_out/address.headers" | grep -q '^HTTP/[0-9.]* 303' ||
    { echo "the share address did not redirect"; cat "$share_out/address.headers"; return 1; }
  location="$(sed -n 's/^[Ll]ocation: *\([^[:space:]]*\).*/\1/p' "$share_out/address.headers")"
  case "$location" in
    "/$share_alias/$share_slug?v="*) location="$share_web$location" ;;
    "$share_url?v="*) ;;
    *) echo "the share address redirects to $location, not to its listing"; return 1 ;;
  esac
  visitor_curl --fail -o "$share_out/listing.html" "$location"
  date +%s.%N > "$S/share-served-at"
  /usr/bin/python3 "$src/dist/demo/share_listing.py" < "$share_out/listing.html" > "$share_out/listing.txt"
  sed 's/?v=.*//' "$share_out/listing.txt"
  [ "$(awk '$1 == "file" { print $2 }' "$share_out/listing.txt" | sort)" = "$(ls "$committed")" ] ||
    { echo "the listing does not name the committed files: $(ls "$committed")"; return 1; }
  while read -r kind name address; do
    case "$kind" in
      file)
        # The file address prepares the download and sends on to the file.
        visitor_curl --fail -L --max-redirs 3 -o "$share_out/files/$name" "$share_web$address"
        cmp "$share_out/files/$name" "$committed/$name"
        ;;
      bundle)
        visitor_curl --fail -L --max-redirs 3 -o "$share_out/docs.zip" --data "$name=1" \
          "$share_web$address"
        ;;
    esac
  done < "$share_out/listing.txt"
  [ -s "$share_out/docs.zip" ] || { echo "the listing offers no bundle"; return 1; }
  unzip -t "$share_out/docs.zip"
  unzip -q -d "$share_out/bundle" "$share_out/docs.zip"
  diff -r "$share_out/bundle" "$committed"
  echo "files and bundle byte-identical with $committed"
}
step share-fetch "$share_out (listing.html, files/, docs.zip; byte-identical with the commit)" fetch_share

echo "demo: share page served in $(elapsed "$started" "$(cat "$S/share-served-at")") s from the start"

share_screenshot() {
  set -e
  local profile="$S/chromium"
  rm -rf "$profile"
  mkdir -p "$profile"
  HOME="$profile" timeout 120 /usr/bin/python3 "$src/dist/demo/share_page.py" "$src" \
    /usr/bin/chromium /usr/bin/chromedriver "$profile" "$share_out/share-page.png" "$share_url" \
    > "$share_out/share-page.json"
  cat "$share_out/share-page.json"
}
step share-screenshot "$share_out/share-page.png (its size in $share_out/share-page.json)" share_screenshot
