#!/usr/bin/env bash
# Prints, one a line, the Debian packages of the list file $1 (one package
# a line, # comments) that are not installed.
set -euo pipefail
grep -v -E '^\s*(#|$)' "$1" | while read -r pkg; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  if [ "$status" != "install ok installed" ]; then
    echo "$pkg"
  fi
done
