#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what the build, the tests and the simulated host need on a
# Debian machine (as root), i386 packages included. Does nothing when all is
# already there.
set -euo pipefail
pkgs=(cmake g++ g++-multilib clang libclang-rt-14-dev file binutils pkg-config
      googletest libgtest-dev libbenchmark-dev:i386 libcfitsio-dev:i386
      libcfitsio-dev:amd64
      libtomlplusplus-dev libcli11-dev fitsverify
      libpng-dev:i386 libpng-dev lintian python3-astropy
      libedit-dev:i386 libedit-dev libcairo2-dev:i386 libcairo2-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
