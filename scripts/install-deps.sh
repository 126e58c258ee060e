#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark tidemark.
# Safe to run again: apt-get leaves installed packages as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  liblzma-dev xz-utils
  libmsgpack-cxx-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  procps time
  libjs-dygraphs chromium
  help2man dpkg-dev file lintian systemd man-db
  libsystemd-dev logrotate
  libcpp-httplib-dev libbrotli-dev zlib1g-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
