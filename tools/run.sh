#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the product (the 32-bit library, the simulated host and detsim) and
# runs one exposure with detsim on the default configuration; the image
# goes to out/ and detsim says where. Options are passed to detsim expose.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset i686 >/dev/null
cmake --build --preset i686 -j "$(nproc)"
exec build/i686/sim/detsim/detsim expose "$@"
