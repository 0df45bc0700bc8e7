#!/usr/bin/env bash
# The Debian package: built with cpack from the build tree, unpacked into a scratch root with
# dpkg -x, and run from there: --version, and a short run of the device. With --lintian, the
# package is then held to lintian's errors and warnings instead (exit status 77, a skip, where
# lintian is not installed).
#   package_check.sh BUILD_DIR [--lintian]
set -euo pipefail
build=$1
lint=${2:-}
if [ "$lint" = --lintian ] && ! command -v lintian >/dev/null; then
  echo "lintian is not installed (apt-get install lintian; scripts/setup.sh does): the package is not checked"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
if [ "$lint" = --lintian ]; then
  # Errors and warnings fail; what lintian says at the info and pedantic levels is shown.
  status=0
  lintian --display-info --pedantic --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 || status=$?
  grep -v 'running with root privileges' "$scratch/lintian" || true
  [ "$status" -eq 0 ] || { echo "lintian finds errors or warnings in the package (exit status $status)"; exit 1; }
  exit 0
fi

# What the programs load at run time and so no library dependency shows: PLplot's cairo driver
# for voltmon-log --plot; bash-completion's helpers for the completion scripts; a CJK font for
# the device's labels in the web view.
field() { dpkg-deb --field "$deb" "$1"; }
field Depends | tee "$scratch/depends"
for needed in libpng plplot-driver-cairo; do
  grep -qE "(^|, )$needed" "$scratch/depends" || { echo "the package does not depend on $needed"; exit 1; }
done
for recommended in bash-completion fonts-noto-cjk; do
  field Recommends | grep -qE "(^|, )$recommended(,|$)" || { echo "the package does not recommend $recommended"; exit 1; }
done
field Maintainer | grep -qE '<[^@ ]+@[^@ ]+>$' || { echo "the package's Maintainer has no address: $(field Maintainer)"; exit 1; }
[ "$(field Description | wc -l)" -gt 3 ] || { echo "the package's Description has no long description"; exit 1; }

dpkg -x "$deb" "$scratch/root"
root=$scratch/root/usr
for f in bin/voltmon-sim bin/voltmon-log share/man/man1/voltmon-sim.1.gz share/man/man1/voltmon-log.1.gz \
         share/man/man5/voltmon-scenario.5.gz share/bash-completion/completions/voltmon-sim \
         share/doc/voltmon/README.md share/doc/voltmon/doc/web-view.png \
         share/doc/voltmon/copyright share/doc/voltmon/changelog.Debian.gz; do
  [ -e "$root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
# The pages read as pages: man finds them in the package's own tree.
MANPATH=$root/share/man man -w voltmon-scenario >/dev/null || { echo "man does not find voltmon-scenario(5)"; exit 1; }
# The private libraries are no business of the dynamic loader's cache.
if dpkg-deb --ctrl-tarfile "$deb" | tar -xO 2>/dev/null | grep -q ldconfig; then
  echo "the package's maintainer scripts run ldconfig for its private libraries"; exit 1
fi
if find "$scratch/root" -name '*_test' -o -name '*_bench' | grep -q .; then
  echo "the package holds tests or benchmarks"; exit 1
fi

version=$("$root/bin/voltmon-sim" --version)
echo "$version"
grep -qE '^voltmon-sim [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" || { echo "unexpected --version: $version"; exit 1; }

"$root/bin/voltmon-sim" --input counts:<(printf '0\n') --cycles 2 --quiet >"$scratch/serial.txt"
grep -q '零点校准值: 0.00' "$scratch/serial.txt" || { echo "the packaged simulator did not run the device"; exit 1; }

# The web view's server is a module of its own, loaded only for a web view: it is installed
# and the packaged simulator finds it (as fast as the host can, two cycles).
find "$root" -name voltmon-web.so | grep -q . || { echo "missing from the package: voltmon-web.so"; exit 1; }
"$root/bin/voltmon-sim" --web 127.0.0.1:0 --realtime 0 --cycles 2 --quiet --serial /dev/null 2>"$scratch/web.err" || {
  cat "$scratch/web.err"; echo "the packaged simulator could not serve its web view"; exit 1; }
grep -q 'web view on http://127.0.0.1:' "$scratch/web.err" || { cat "$scratch/web.err"; exit 1; }
