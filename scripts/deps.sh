#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when some
# are missing. Extra package names may be given as arguments.
set -euo pipefail

packages=(
  g++ make cmake ninja-build
  libsqlite3-dev libssl-dev liblzma-dev
  softhsm2 libengine-pkcs11-openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  xz-utils procps util-linux coreutils tzdata
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
