#!/usr/bin/env bash
# Builds the product (the 32-bit library, the simulated host and its
# programs) and runs the simulated host program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset i686 >/dev/null
cmake --build --preset i686 -j "$(nproc)"
if [ -x build/i686/sim/programs/detsim ]; then
  exec build/i686/sim/programs/detsim expose "$@"
fi
exec build/i686/sim/programs/detsim "$@"
