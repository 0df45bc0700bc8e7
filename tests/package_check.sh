#!/usr/bin/env bash
# The Debian package: built with cpack from the build tree, unpacked into a scratch root with
# dpkg -x, and run from there: --version, and a short run of the device.
#   package_check.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb --field "$deb" Depends | tee "$scratch/depends"
grep -q 'libpng' "$scratch/depends" || { echo "the package does not depend on libpng"; exit 1; }

dpkg -x "$deb" "$scratch/root"
root=$scratch/root/usr
for f in bin/voltmon-sim share/man/man1/voltmon-sim.1 share/bash-completion/completions/voltmon-sim \
         share/doc/voltmon/README.md share/doc/voltmon/doc/web-view.png; do
  [ -e "$root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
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
