#!/usr/bin/env bash
# The main job: builds Release into build/ and runs the system on the built-in virtual camera.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DLUMACAP_TESTS=OFF -DLUMACAP_BENCH=OFF
exec build/bin/lumacapctl run "$@"
