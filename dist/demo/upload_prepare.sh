# What the operator prepares for uploads before the services start, sourced
# by scripts/demo after prepare-services: the antivirus signature that
# server.json's av_command (clamscan -d) reads. It uses scripts/demo's step
# function and its variables (S, out).

upload_out="$out/upload"
signatures=/etc/torvex/demo-signatures.hdb

# The scanner's only signature is the hash of a sample the visitor never
# sends, so the upload passes a real clamscan run.
av_signatures() {
  set -e
  local sample="$S/signature-sample.txt"
  rm -rf "$upload_out"
  mkdir -p "$upload_out"
  printf 'torvex demo antivirus sample, never uploaded\n' > "$sample"
  printf '%s:%s:Torvex.Demo.Sample\n' "$(md5sum < "$sample" | cut -d' ' -f1)" "$(stat -c %s "$sample")" \
    > "$signatures.new"
  chmod 0644 "$signatures.new"
  mv "$signatures.new" "$signatures"
  cat "$signatures"
  # The sample itself is what the signature finds.
  set +e
  /usr/bin/clamscan --no-summary -d "$signatures" "$sample"
  [ $? = 1 ] || { echo "clamscan did not find the sample"; return 1; }
}
step av-signatures "$signatures (md5:size:name of a sample that is not uploaded)" av_signatures
