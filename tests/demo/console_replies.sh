#!/usr/bin/env bash
# scripts/demo --check while an operator tries the console's main action: once
# a few devices have been answered, the console sends each of them a test
# reply and asks whether the first is online. The devices must count the
# replies as unsolicited, the device must be online, and the run must still
# pass.
#
#   tests/demo/console_replies.sh <scripts/demo> [demo options...]
set -euo pipefail
demo=$1
shift
replies=3
log=$(mktemp)
jar=$(mktemp)
trap 'rm -f "$log" "$jar"' EXIT

"$demo" "$@" 2>"$log" &
pid=$!
fail() {
  echo "console_replies: $*" >&2
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cat "$log" >&2
  exit 1
}

# The banner gives the console's address, the login and the run's directory.
for _ in $(seq 1200); do
  grep -q '^  login ' "$log" && break
  kill -0 "$pid" 2>/dev/null || fail "the demo ended before its banner"
  sleep 0.1
done
url=$(sed -n 's|^  console    \(http://[^ ]*\)/$|\1|p' "$log")
read -r email _ password < <(sed -n 's/^  login      //p' "$log")
work=$(sed -n 's/^  TMX3 demo is running (files in \([^,]*\),.*/\1/p' "$log")
[ -n "$url" ] && [ -n "$password" ] && [ -d "$work" ] || fail "no console address, login or directory on the banner"
mapfile -t devices < <(grep -o '"device_id_hex": "[0-9A-F]\{8\}"' "$work/identities.json" | cut -d'"' -f4 | head -n "$replies")

curl -fsS -o /dev/null -c "$jar" -H 'Content-Type: application/json' \
  -d "{\"email\": \"$email\", \"password\": \"$password\"}" "$url/api/admin/login" || fail "console login failed"
# A device subscribed to its replies once the server has answered it.
for _ in $(seq 600); do
  answered=0
  for id in "${devices[@]}"; do
    curl -fsS -b "$jar" "$url/api/admin/devices" | grep -q "\"device_id_hex\":\"$id\",[^}]*\"processed_count\":[1-9]" &&
      answered=$((answered + 1))
  done
  [ "$answered" = "${#devices[@]}" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the demo ended before the devices were answered"
  sleep 0.2
done
[ "$answered" = "${#devices[@]}" ] || fail "the devices were not answered"
for id in "${devices[@]}"; do
  curl -fsS -o /dev/null -b "$jar" -H 'Content-Type: application/json' \
    -d "{\"device_id\": \"$id\", \"reply_frame\": 1, \"status\": 0, \"message\": \"console test\"}" \
    "$url/api/admin/downlink/register-response" || fail "test reply to $id failed"
done

# The console's online query: the broker plug-in answers the lookup.
curl -fsS -b "$jar" "$url/api/admin/online/${devices[0]}" | grep -q '"online":true' ||
  fail "the console's online query does not find ${devices[0]} online"

status=0
wait "$pid" || status=$?
cat "$log" >&2
[ "$status" = 0 ] || { echo "console_replies: the demo failed (status $status)" >&2; exit 1; }
grep -q "($replies unsolicited)" "$log" || { echo "console_replies: the summary does not count $replies unsolicited replies" >&2; exit 1; }
