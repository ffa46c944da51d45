#!/usr/bin/env bash
# Runs a demo scan of the bundled example data (synthetic embeddings and
# synthetic demo weights) in demo-output/: progress lines and the summary
# table on the console, the JSON report and a PDF report in that folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="$root/demo-output"
mkdir -p "$out"
cd "$out"
"$build/auditor/quorvane-marrowgate" scan -m demo \
  --svm-weights "$root/examples/demo-svm.json" \
  --forest-weights "$root/examples/demo-forest.json.gz" \
  -r "$out/report.pdf" \
  jsonl-file -p "$root/examples/embeddings.jsonl"
echo
echo "demo: JSON report: $out/quorvane_pii_audit_embeddings.json"
echo "demo: PDF report:  $out/report.pdf"
