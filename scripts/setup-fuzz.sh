#!/usr/bin/env bash
# Installs the clang toolchain the fuzz targets need (listed in
# scripts/fuzz-packages.txt), on top of what scripts/setup.sh installs.
# Idempotent: packages already installed are skipped.
#
# Exit status: 0 when every package is present afterwards; 3 when they
# cannot be had here (not root and no password-less sudo, or apt-get
# failed), with a message saying why. Callers skip fuzzing on 3.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t missing < <(bash "$here/missing-packages.sh" "$here/fuzz-packages.txt")

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup-fuzz: all fuzzing packages present"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup-fuzz: cannot install ${missing[*]}: no apt-get on this machine" >&2
  exit 3
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo_cmd=(sudo -n)
  else
    echo "setup-fuzz: cannot install ${missing[*]}: not root and no password-less sudo" >&2
    exit 3
  fi
fi

echo "setup-fuzz: installing ${missing[*]}"
if ! "${sudo_cmd[@]}" apt-get update; then
  echo "setup-fuzz: apt-get update failed" >&2
  exit 3
fi
if ! DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  echo "setup-fuzz: apt-get install ${missing[*]} failed" >&2
  exit 3
fi
echo "setup-fuzz: done"
