#!/usr/bin/env bash
# folivo-book download against curl: PAGES pages (500) of PAGE_SIZE bytes (200 KB) from one
# folivo-server on loopback, 10 at a time. ROUNDS rounds (7), the two sides alternating which goes
# first; prints the median wall time, CPU time (user + system) and peak memory of each, the CPU the
# server spent on each side's requests, the server's peak memory, and the peak memory of
# folivo-book on a book that needs nothing (its idle baseline). Then a book of SPARSE_PAGES (300)
# such pages whose server holds a text for one page in ten, downloaded whole (images and text)
# against the same book with --images (target: whole <= 1.2 x images only).
#
#   flock -o /tmp/folivo-cpu.lock taskset -c 0-2 bench/download/download_bench.sh [BUILD_DIR]
#   (BUILD_DIR defaults to build; PAGES=5000 for the large book)
#
# curl gets --parallel-immediate: without it curl waits to multiplex its first transfer and, against
# an HTTP/1.0 server, runs the whole list one transfer at a time.
set -euo pipefail
build=$(realpath "${1:-build}")
bin=$build/bin
pages=${PAGES:-500}
size=${PAGE_SIZE:-204800}
rounds=${ROUNDS:-7}
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT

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

# The server's book: image pages only, so both clients fetch the same resources.
manifest src BEN "$pages" "$size" 0
mkdir -p "$work/server" "$work/curl"
"$bin/folivo-book" pack "$work/src.json" -o "$work/server/book.QVB" > /dev/null
rm -rf "$work/src"
"$bin/folivo-server" --root "$work/server" --port 0 > "$work/server.out" &
server=$!
while ! grep -q listening "$work/server.out" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/.*:\([0-9]*\)\/$/\1/p' "$work/server.out")
base="http://127.0.0.1:$port/cgi/Reader.dll"
ticks=$(getconf CLK_TCK)

for i in $(seq 1 "$pages"); do
    printf 'url = "%s?SendImage?PAGE=BEN-1-%d"\noutput = "%s/curl/p%d"\n' "$base" "$i" "$work" "$i"
done > "$work/curl.conf"

serverTicks() {  # the server's user + system CPU so far, in clock ticks
    awk '{ print $14 + $15 }' "/proc/$server/stat"
}

measure() {  # side, command...: appends "wall cpu peakMB serverCpu" to $work/<side>.times
    local side=$1 before after
    shift
    before=$(serverTicks)
    # A download that ends with pages failed exits non-zero: its figures still count.
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null 2>&1 || true
    after=$(serverTicks)
    read -r wall user sys rss < <(tail -1 "$work/time")
    echo "$wall $(echo "$user + $sys" | bc) $(echo "scale=1; $rss / 1024" | bc) \
$(echo "scale=2; ($after - $before) / $ticks" | bc)" >> "$work/$side.times"
}

ours() {
    rm -f "$work/book.QVB"
    measure ours "$bin/folivo-book" download "Folivo:///127.0.0.1:$port/cgi/Reader.dll?SendTree?PAGE=BEN-1-1" \
        -o "$work/book.QVB" --workers 10 --images
}
theirs() {
    rm -rf "$work/curl" && mkdir "$work/curl"
    measure curl curl --silent --parallel --parallel-immediate --parallel-max 10 --config "$work/curl.conf"
}

for r in $(seq 1 "$rounds"); do
    if (( r % 2 )); then ours; theirs; else theirs; ours; fi
done

median() {  # file, column
    sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
report() {  # label, side
    printf '%-34s wall %6.2f s  cpu %6.2f s  peak %7.1f MB  server cpu %6.2f s\n' "$1" \
        "$(median "$work/$2.times" 1)" "$(median "$work/$2.times" 2)" "$(median "$work/$2.times" 3)" \
        "$(median "$work/$2.times" 4)"
}
echo "$pages pages of $size bytes, median of $rounds rounds"
report "folivo-book download" ours
report "curl --parallel-immediate 10" curl
printf '%-34s wall %6.2fx  cpu %6.2fx\n' "folivo-book / curl" \
    "$(echo "scale=3; $(median "$work/ours.times" 1) / $(median "$work/curl.times" 1)" | bc)" \
    "$(echo "scale=3; $(median "$work/ours.times" 2) / $(median "$work/curl.times" 2)" | bc)"
measure idle "$bin/folivo-book" download "$work/book.QVB" --workers 10 --images
printf '%-34s peak %7.1f MB\n' "folivo-book idle" "$(median "$work/idle.times" 3)"
printf '%-34s peak %7.1f MB\n' "folivo-server" "$(awk '/VmHWM/ { print $2 / 1024 }' "/proc/$server/status")"
"$bin/folivo-book" verify "$work/book.QVB" | tail -1

# The sparse-text book: every page's image, a text for pages 1, 11, 21, ... downloaded whole
# against images only, the two alternating. The texts the server lacks must cost about nothing.
manifest sparse SPT "${SPARSE_PAGES:-300}" "$size" 10
"$bin/folivo-book" pack "$work/sparse.json" -o "$work/server/sparse.QVB" > /dev/null
rm -rf "$work/sparse"
link="Folivo:///127.0.0.1:$port/cgi/Reader.dll?SendTree?PAGE=SPT-1-1"
images() { rm -f "$work/images.QVB"; measure images "$bin/folivo-book" download "$link" -o "$work/images.QVB" --workers 10 --images; }
whole() { rm -f "$work/whole.QVB"; measure whole "$bin/folivo-book" download "$link" -o "$work/whole.QVB" --workers 10; }
for r in $(seq 1 "$rounds"); do
    if (( r % 2 )); then images; whole; else whole; images; fi
done
echo "${SPARSE_PAGES:-300} pages, a text for one in ten, median of $rounds rounds"
report "sparse text, images only" images
report "sparse text, whole" whole
printf '%-34s wall %6.2fx  (target <= 1.2x)\n' "whole / images only" \
    "$(echo "scale=3; $(median "$work/whole.times" 1) / $(median "$work/images.times" 1)" | bc)"
