#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need (only those missing).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev lld
          libgtest-dev libgmock-dev libbenchmark-dev
          libjpeg62-turbo-dev libturbojpeg0-dev libyuv-dev nlohmann-json3-dev libopenh264-dev pkg-config
          ffmpeg tshark)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || true
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
