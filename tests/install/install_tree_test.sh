#!/usr/bin/env bash
# The installed program finds its data under the prefix it was installed to:
# installs the build into a scratch prefix, starts the installed folivo (offscreen, in a home of
# its own) and checks that the background picture it takes by default is the
# installed one. Also checks the files that go to the desktop's standard places (the plug-in
# among them) and that the installed tools start and find Glyphor.
#   install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/folivo-install-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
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

home=$work/home
mkdir -p "$home/config/Quorvel" "$home/data" "$home/cache" "$home/run" "$home/library/LOCAL" "$home/library/DELETE"
chmod 700 "$home/run"
printf '[3.0]\nPATH=%s\n' "$home/library" >"$home/config/Quorvel/Folivo.ini"
env -u FOLIVO_DATA_DIR HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home" QT_QPA_PLATFORM=offscreen \
  "$prefix/bin/folivo" >"$work/out.log" 2>&1 &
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
echo "install tree: the installed program found its data"
