#!/usr/bin/env bash
# Runs the program on the bundled example data.
set -euo pipefail
build="${1:-build}"
"$build/auditor/quorvane-marrowgate" --version
