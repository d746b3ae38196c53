#!/usr/bin/env bash
# Installs Parley into a temporary prefix and runs the installed binary: it serves the installed
# page, and its gzip copy, from a folder it may not write to. Then builds the Debian package
# (prefix /usr) in the same build folder and checks what it carries.
#   tests/deploy/install_test.sh BUILD_FOLDER [JOBS]
# Runs the installed service on port 3000, in a network namespace of its own when run as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
jobs=${2:-4}
prefix="$PWD/$build/prefix"
page=src/router/home.html
fail() { echo "install test: $*" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLEY_BUILD_TESTS=OFF \
  -DPARLEY_INSTALLED_PAGE=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$prefix"
cmake --install "$build" >/dev/null

for file in bin/parley share/parley/router/home.html share/parley/router/home.html.parley.gz \
            lib/systemd/system/parley.service; do
  [ -f "$prefix/$file" ] || fail "$file not installed"
done
cmp -s "$page" "$prefix/share/parley/router/home.html" || fail "installed page differs"
[ "$(stat -c %Y "$prefix/share/parley/router/home.html")" = \
  "$(stat -c %Y "$prefix/share/parley/router/home.html.parley.gz")" ] || fail "copy's time differs"
grep -qx "ExecStart=$prefix/bin/parley" "$prefix/lib/systemd/system/parley.service" \
  || fail "unit does not start the installed binary"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$prefix/lib/systemd/system/parley.service"
fi

# The installed binary, with its page folder read-only as under the unit's ProtectSystem=strict.
# Root ignores file modes: it gets a read-only bind mount in namespaces of its own instead.
router_dir="$prefix/share/parley/router"
if [ "$(id -u)" = 0 ]; then
  unshare -n -m -- bash -c "ip link set lo up && mount --bind -o ro '$router_dir' '$router_dir' &&
                            exec tests/deploy/serve_installed.sh '$prefix'"
else
  chmod a-w "$router_dir"
  status=0
  tests/deploy/serve_installed.sh "$prefix" || status=$?
  chmod u+w "$router_dir"
  [ "$status" = 0 ] || exit "$status"
fi

# The package: the same build folder for the prefix /usr (only the page path changes).
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs"
rm -f "$build"/parley_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/parley_*.deb)
listing=$(dpkg-deb -c "$deb")
for file in ./usr/bin/parley ./usr/share/parley/router/home.html \
            ./usr/share/parley/router/home.html.parley.gz ./usr/lib/systemd/system/parley.service; do
  grep -q " $file\$" <<<"$listing" || fail "$deb does not carry $file"
done
# The page and its copy with the same time, so that the installed service takes the copy.
[ "$(grep -c " $(grep ' ./usr/share/parley/router/home.html$' <<<"$listing" |
                 awk '{print $4" "$5}') ./usr/share/parley/router/home.html" <<<"$listing")" = 2 ] \
  || fail "page and copy have different times in $deb"
info=$(dpkg-deb -I "$deb")
grep -q "^ Package: parley$" <<<"$info" || fail "package name"
grep -q "^ Depends: .*libssl" <<<"$info" || fail "no library dependencies: $info"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/parley.service |
  grep -qx "ExecStart=/usr/bin/parley" || fail "the packaged unit does not start /usr/bin/parley"
echo "install test passed: $deb"
