#!/usr/bin/env bash
# The installed program finds its data under the prefix it was installed to:
# installs the build into a scratch prefix, starts the installed folivo (offscreen, in a home of
# its own) and checks that the background picture it takes by default is the
# installed one. Also checks the files that go to the desktop's standard places (the plug-in
# among them) and that the installed tools start and find Glyphor. The program's modules (web
# views, PDF view, Magick codecs) are installed, not linked, and not loaded at start-up; a book of
# the installed server opening at a text page, then one opening at a PDF page, then one opening at
# a PCX picture, makes the running program load each from the prefix. Neither is DjVuLibre linked.
#   install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/folivo-install-XXXXXX)
pid=
server=
cleanup() {
  for p in $pid $server; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/folivo bin/folivo-book bin/folivo-server bin/folivo-trace bin/folivo-ocr \
         share/folivo/001.jpg share/applications/folivo.desktop share/mime/packages/folivo.xml \
         share/icons/hicolor/48x48/apps/folivo.png share/icons/hicolor/scalable/apps/folivo.svg; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
for m in libfolivo_webviews.so libfolivo_pdfview.so libfolivo_magick.so; do
  [ -n "$(find "$prefix" -path "*/folivo/$m")" ] || fail "$m not installed under */folivo"
done
needed=$(readelf -d "$prefix/bin/folivo" | grep NEEDED || true)
[[ $needed != *WebEngine* && $needed != *poppler* && $needed != *Magick* && $needed != *djvulibre* && $needed != *folivo_* ]] || { echo "$needed" >&2; fail "folivo links what it should load when needed"; }
plugin=$(find "$prefix" -path '*/folivo/plugins/quisk.so' | head -1)
[ -n "$plugin" ] || fail "quisk.so not installed under */folivo/plugins"
glyphor=$(find "$prefix" -name 'libGlyphor.so*' | head -1)
[ -n "$glyphor" ] || fail "Glyphor not installed"
grep -q '^Icon=folivo$' "$prefix/share/applications/folivo.desktop" || fail "desktop entry names no icon"
usage=$("$prefix/bin/folivo-book" --help 2>&1 || true)
[[ $usage == "usage: folivo-book"* ]] || fail "installed folivo-book does not start"
# Linked to Glyphor at load time: it starts only when it finds Glyphor under the prefix.
linked=$(ldd "$prefix/bin/folivo-ocr")
[[ $linked == *"$prefix/bin/../lib"*"/libGlyphor.so.1 "* || $linked == *"$prefix/lib"*"/libGlyphor.so.1 "* ]] || { echo "$linked" >&2; fail "installed folivo-ocr does not find the installed Glyphor"; }

# Three one-page books the installed server serves, each opening at its page: a text page, a PDF
# page (one Poppler reads after repairing its table, which this one has not), and a PCX picture.
mkdir -p "$work/pages" "$work/books"
printf '<html><body><p>text page</p></body></html>\n' >"$work/pages/page.htm"
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' >"$work/pages/page.pdf"
convert -size 40x30 xc:orange "$work/pages/page.pcx"
for book in text:page.htm pdf:page.pdf pcx:page.pcx; do
  id=${book%%:*} file=${book#*:}
  # A book with text says so in its flags (3: has text, shows text); one of pictures has 0.
  kind=image flags=0
  [ "$id" = text ] && kind=text flags=3
  printf '{"version":768,"bookId":"%s","bookNumber":9,"title":"t","searchText":[],"flags":%d,"startEntry":1,"entries":[{"level":1,"title":"p","flags":2,"present":1,"%s":"%s"}]}\n' \
    "$id" "$flags" "$kind" "$file" >"$work/pages/$id.json"
  "$prefix/bin/folivo-book" pack "$work/pages/$id.json" -o "$work/books/$id.QVB" >/dev/null || fail "cannot pack the $id book"
done
"$prefix/bin/folivo-server" --root "$work/books" --port 0 >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do grep -q listening "$work/server.log" && break; sleep 0.1; done
port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/server.log")
[ -n "$port" ] || { cat "$work/server.log" >&2; fail "installed folivo-server does not listen"; }

home=$work/home
mkdir -p "$home/config/Quorvel" "$home/data" "$home/cache" "$home/run" "$home/library/LOCAL" "$home/library/DELETE"
chmod 700 "$home/run"
printf '[3.0]\nPATH=%s\n' "$home/library" >"$home/config/Quorvel/Folivo.ini"
installed=(env -u FOLIVO_DATA_DIR HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home" QT_QPA_PLATFORM=offscreen
  "$prefix/bin/folivo")
"${installed[@]}" >"$work/out.log" 2>&1 &
pid=$!

style=$home/config/Folivo/FolivoBkConfig.ini
for _ in $(seq 1 300); do
  [ -f "$style" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; fail "installed folivo ended early"; }
  sleep 0.1
done
[ -f "$style" ] || fail "installed folivo wrote no text style"
grep -q "^BkPic=$prefix/share/folivo/001.jpg" "$style" || { cat "$style" >&2; fail "background picture not the installed one"; }
kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; fail "installed folivo ended"; }
maps=$(cat "/proc/$pid/maps")
[[ $maps != *libQt6WebEngine* && $maps != *libpoppler* && $maps != *libMagick* && $maps != *libdjvulibre* && $maps != *libfolivo_* ]] ||
  fail "loaded at start-up what waits for its first use"

# Each book goes to the running program, which loads the module of its first page.
for book in text:libfolivo_webviews.so pdf:libfolivo_pdfview.so pcx:libfolivo_magick.so; do
  "${installed[@]}" "Folivo://GUEST/127.0.0.1:$port/ORBIBIN/Reader.dll?SendTree?PAGE=${book%%:*}-9-1&DICK=0" \
    >>"$work/out.log" 2>&1 || fail "handing over the ${book%%:*} book failed"
  module=${book#*:}
  for _ in $(seq 1 300); do
    grep -q "$prefix/.*/folivo/$module" "/proc/$pid/maps" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; fail "installed folivo ended with the ${book%%:*} book"; }
    sleep 0.1
  done
  grep -q "$prefix/.*/folivo/$module" "/proc/$pid/maps" || { cat "$work/out.log" >&2; fail "$module not loaded from the prefix"; }
done
kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; fail "installed folivo ended"; }
echo "install tree: the installed program found its data and its modules"
