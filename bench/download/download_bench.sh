#!/usr/bin/env bash
# folivo-book download against curl: 500 pages of 200 KB from folivo-server on loopback, 10 at a
# time, in one run. Prints wall time, CPU time (user + system) and peak memory of each, and the
# peak memory of folivo-book on a book that needs nothing (its idle baseline).
#
#   bench/download/download_bench.sh [BUILD_DIR]    (default: build)
set -euo pipefail
build=$(realpath "${1:-build}")
bin=$build/bin
pages=${PAGES:-500}
size=${PAGE_SIZE:-204800}
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT

# The server's book: image pages only, so both clients fetch the same 500 resources.
python3 - "$work" "$pages" "$size" <<'PY'
import json, os, sys
work, pages, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(f"{work}/src", exist_ok=True)
entries = []
for i in range(pages):
    name = f"src/p{i + 1}.jpg"
    with open(f"{work}/{name}", "wb") as f:
        f.write(os.urandom(size))
    entries.append({"level": 1, "title": f"Page {i + 1}", "flags": 3, "image": name})
json.dump({"version": 0x300, "bookId": "BEN", "bookNumber": 1, "title": "bench", "flags": 4,
           "entries": entries}, open(f"{work}/manifest.json", "w"))
PY
mkdir -p "$work/server" "$work/curl"
"$bin/folivo-book" pack "$work/manifest.json" -o "$work/server/book.QVB"
"$bin/folivo-server" --root "$work/server" --port 0 > "$work/server.out" &
server=$!
while ! grep -q listening "$work/server.out" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/.*:\([0-9]*\)\/$/\1/p' "$work/server.out")
base="http://127.0.0.1:$port/cgi/Reader.dll"

measure() {  # label, command...
    local label=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null 2>&1
    read -r wall user sys rss < "$work/time"
    printf '%-22s wall %6.2f s  cpu %6.2f s  peak %7.1f MB\n' "$label" "$wall" "$(echo "$user + $sys" | bc)" \
        "$(echo "scale=1; $rss / 1024" | bc)"
}

for i in $(seq 1 "$pages"); do
    printf 'url = "%s?SendImage?PAGE=BEN-1-%d"\noutput = "%s/curl/p%d"\n' "$base" "$i" "$work" "$i"
done > "$work/curl.conf"

measure "folivo-book download" "$bin/folivo-book" download "Folivo:///127.0.0.1:$port/cgi/Reader.dll?SendTree?PAGE=BEN-1-1" \
    -o "$work/book.QVB" --workers 10 --images
measure "curl --parallel 10" curl --silent --parallel --parallel-max 10 --config "$work/curl.conf"
measure "folivo-book idle" "$bin/folivo-book" download "$work/book.QVB" --workers 10 --images
"$bin/folivo-book" verify "$work/book.QVB" | tail -1
