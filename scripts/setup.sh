#!/usr/bin/env bash
# Installs what building and testing voltmon needs, from Debian's packages, if it is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config scdoc dpkg-dev lintian bash-completion clang libfuzzer-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libgif-dev libncurses-dev libyaml-cpp-dev nlohmann-json3-dev libcpp-httplib-dev libmicrohttpd-dev
  libserialport-dev libplplot-dev plplot-driver-cairo libre2-dev
  chromium chromium-driver python3-selenium
  sigrok-cli python3-serial
  gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi qemu-system-arm
  gdb gdb-multiarch gcovr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
