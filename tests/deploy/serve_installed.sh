#!/usr/bin/env bash
# Runs PREFIX/bin/parley on port 3000 and checks that it serves the installed page as stored and
# as the installed gzip copy, and writes nothing beside it.
#   tests/deploy/serve_installed.sh PREFIX
set -euo pipefail
prefix=$1
page="$prefix/share/parley/router/home.html"
folder=$(dirname "$page")
before=$(ls -A "$folder")
work=$(mktemp -d)
"$prefix/bin/parley" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do
  curl -sf -o /dev/null http://127.0.0.1:3000/api/web/ && break
  sleep 0.1
done
curl -sf -o "$work/plain" http://127.0.0.1:3000/api/web/
cmp "$work/plain" "$page"
curl -sf -D "$work/head" -H 'Accept-Encoding: gzip' -o "$work/gzip" http://127.0.0.1:3000/api/web/
grep -qi '^content-encoding: gzip' "$work/head" || { echo "served without gzip" >&2; exit 1; }
gzip -dc "$work/gzip" | cmp - "$page"
[ "$(ls -A "$folder")" = "$before" ] || { echo "the service wrote beside the page" >&2; exit 1; }
echo "the installed binary serves the installed page and its copy"
