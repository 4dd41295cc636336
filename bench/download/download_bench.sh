#!/usr/bin/env bash
# folivo-book download against curl: 500 pages of 200 KB from folivo-server on loopback, 10 at a
# time, in one run. Prints wall time, CPU time (user + system) and peak memory of each, and the
# peak memory of folivo-book on a book that needs nothing (its idle baseline). Then a book of
# 300 such pages whose server holds a text for one page in ten, downloaded whole (images and
# text) against the same book with --images: the texts the server lacks must cost about nothing
# (target: whole <= 1.2 x images only).
#
#   bench/download/download_bench.sh [BUILD_DIR]    (default: build)
set -euo pipefail
build=$(realpath "${1:-build}")
bin=$build/bin
pages=${PAGES:-500}
size=${PAGE_SIZE:-204800}
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT

# A book's manifest: NAME (its folder, manifest and id), PAGES images of SIZE bytes, and with
# TEXT_EVERY > 0 a text for pages 1, 1 + TEXT_EVERY, ... (the book then says it has texts).
manifest() {  # name, id, pages, size, text_every
    python3 - "$work" "$@" <<'PY'
import json, os, sys
work, name, book_id = sys.argv[1], sys.argv[2], sys.argv[3]
pages, size, every = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
os.makedirs(f"{work}/{name}", exist_ok=True)
entries = []
for i in range(pages):
    image = f"{name}/p{i + 1}.jpg"
    with open(f"{work}/{image}", "wb") as f:
        f.write(os.urandom(size))
    entry = {"level": 1, "title": f"Page {i + 1}", "flags": 3, "image": image}
    if every > 0 and i % every == 0:
        with open(f"{work}/{name}/t{i + 1}.htm", "w") as f:
            f.write(f"<p>page {i + 1}</p>")
        entry["text"] = f"{name}/t{i + 1}.htm"
    entries.append(entry)
json.dump({"version": 0x300, "bookId": book_id, "bookNumber": 1, "title": name, "flags": 5 if every > 0 else 4,
           "entries": entries}, open(f"{work}/{name}.json", "w"))
PY
}

# The server's book: image pages only, so both clients fetch the same 500 resources.
manifest src BEN "$pages" "$size" 0
mkdir -p "$work/server" "$work/curl"
"$bin/folivo-book" pack "$work/src.json" -o "$work/server/book.QVB"
"$bin/folivo-server" --root "$work/server" --port 0 > "$work/server.out" &
server=$!
while ! grep -q listening "$work/server.out" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/.*:\([0-9]*\)\/$/\1/p' "$work/server.out")
base="http://127.0.0.1:$port/cgi/Reader.dll"

measure() {  # label, command...
    local label=$1
    shift
    local status=0
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null 2>&1 || status=$?
    read -r wall user sys rss < <(tail -1 "$work/time")
    printf '%-22s wall %6.2f s  cpu %6.2f s  peak %7.1f MB%s\n' "$label" "$wall" "$(echo "$user + $sys" | bc)" \
        "$(echo "scale=1; $rss / 1024" | bc)" "$([ $status = 0 ] || echo "  (exit $status)")"
}

for i in $(seq 1 "$pages"); do
    printf 'url = "%s?SendImage?PAGE=BEN-1-%d"\noutput = "%s/curl/p%d"\n' "$base" "$i" "$work" "$i"
done > "$work/curl.conf"

measure "folivo-book download" "$bin/folivo-book" download "Folivo:///127.0.0.1:$port/cgi/Reader.dll?SendTree?PAGE=BEN-1-1" \
    -o "$work/book.QVB" --workers 10 --images
measure "curl --parallel 10" curl --silent --parallel --parallel-max 10 --config "$work/curl.conf"
measure "folivo-book idle" "$bin/folivo-book" download "$work/book.QVB" --workers 10 --images
"$bin/folivo-book" verify "$work/book.QVB" | tail -1

# The sparse-text book: every page's image, a text for pages 1, 11, 21, ...
manifest sparse SPT "${SPARSE_PAGES:-300}" "$size" 10
"$bin/folivo-book" pack "$work/sparse.json" -o "$work/server/sparse.QVB"
link="Folivo:///127.0.0.1:$port/cgi/Reader.dll?SendTree?PAGE=SPT-1-1"
measure "sparse text, images" "$bin/folivo-book" download "$link" -o "$work/images.QVB" --workers 10 --images
# The whole download ends with the lacking texts counted failed (a non-zero exit).
measure "sparse text, whole" "$bin/folivo-book" download "$link" -o "$work/whole.QVB" --workers 10
