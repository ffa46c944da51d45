#!/usr/bin/env bash
# Installs every Debian package the project needs (listed in
# scripts/debian-packages.txt) and the pinned npm packages of the helper
# folders. Idempotent: packages already installed are skipped. Fails loudly.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

mapfile -t missing < <(bash "$here/missing-packages.sh" "$here/debian-packages.txt")

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all Debian packages present"
fi

# Debian's nodejs ships npm separately; a NodeSource nodejs carries its own.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends npm
fi

# npm folders pinned by a package-lock: install exactly what the lock says.
for dir in "$root"/tools/*/; do
  if [ -f "$dir/package-lock.json" ] && [ -f "$dir/.setup-npm" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "setup: npm ci in ${dir#$root/}"
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
echo "setup: done"
