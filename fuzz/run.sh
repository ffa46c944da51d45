#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of this folder (see README.md,
# "Fuzzing"). Usage:
#
#   fuzz/run.sh build              install clang (scripts/setup-fuzz.sh), build
#   fuzz/run.sh replay             build, run every committed input once
#   fuzz/run.sh run [SECONDS]      build, fuzz each target SECONDS (default 60)
#   fuzz/run.sh ci [SECONDS]       build, replay, fuzz each target SECONDS (15)
#   fuzz/run.sh triage             group the saved findings by their report,
#                                  naming the smallest input of each group
#
# Where clang cannot be had (not root and no sudo, apt-get fails) every
# command says so and exits 0 without building.
#
# Environment:
#   FUZZ_BUILD     build tree (default build-fuzz)
#   FUZZ_TARGETS   targets to run, space-separated (default: all)
#   FUZZ_PARALLEL  targets fuzzed at once by `run` (default 1)
#   FUZZ_FORK      1: `run` keeps going after a finding (libFuzzer's fork
#                  mode, one worker per target), saving each one
#   FUZZ_FLAGS     more libFuzzer flags for `run`
#   JOBS           build jobs (default: number of CPUs)
#
# Each target fuzzes into a scratch corpus $FUZZ_BUILD/corpus/<target>
# (seeded from the committed fuzz/corpus/ folders and regressions); findings
# land in $FUZZ_BUILD/findings/<target>/ and logs in $FUZZ_BUILD/logs/.
#
# Committed inputs: fuzz/corpus/<corpus>/ (seeds), fuzz/regressions/<target>/
# (every finding once fixed: replayed by CI) and fuzz/pending/<target>/
# (findings whose fix has not landed: not replayed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

build="${FUZZ_BUILD:-build-fuzz}"
jobs="${JOBS:-$(nproc)}"
limits=(-rss_limit_mb=512 -timeout=10)

# target:corpus:dictionary
table=(
  svm_weights:svm_weights:json
  forest_weights:forest_weights:json
  jsonl_stream:jsonl_stream:json
  parquet_reader:parquet:parquet
  parquet_stream:parquet:parquet
  store_documents:store_documents:json
)
all_targets=()
for row in "${table[@]}"; do all_targets+=("${row%%:*}"); done
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

field() {  # field TARGET N
  local row
  for row in "${table[@]}"; do
    if [ "${row%%:*}" = "$1" ]; then
      cut -d: -f"$2" <<<"$row"
      return
    fi
  done
  echo "fuzz: unknown target $1 (known: ${all_targets[*]})" >&2
  exit 1
}

export OMP_NUM_THREADS=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi

do_build() {
  local rc=0
  bash scripts/setup-fuzz.sh || rc=$?
  if [ "$rc" -eq 3 ]; then
    echo "fuzz: SKIPPED: clang 19 and libFuzzer are not available on this machine (see above); nothing was built or run"
    exit 0
  elif [ "$rc" -ne 0 ]; then
    exit "$rc"
  fi
  # -O1 with debug information, assertions kept; CUDA, tests and
  # benchmarks are left out of this tree.
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -DQMG_FUZZ=ON -DQMG_CUDA=OFF -DQMG_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
  cmake --build "$build" -j "$jobs" --target fuzz_all
}

# The committed folders of a target that hold inputs.
input_dirs() {
  local d
  for d in "fuzz/corpus/$(field "$1" 2)" "fuzz/regressions/$1"; do
    if [ -d "$d" ] && [ -n "$(ls -A "$d")" ]; then echo "$d"; fi
  done
}

do_replay() {
  local t failed=() dirs
  for t in "${targets[@]}"; do
    mapfile -t dirs < <(input_dirs "$t")
    mkdir -p "$build/logs"
    if "$build/fuzz/fuzz_$t" -runs=0 "${limits[@]}" "${dirs[@]}" >"$build/logs/replay-$t.log" 2>&1; then
      echo "fuzz-replay: $t: $(grep -c . < <(find "${dirs[@]}" -type f)) inputs, no finding"
    else
      echo "fuzz-replay: $t: FAILED (log: $build/logs/replay-$t.log)"
      tail -n 40 "$build/logs/replay-$t.log"
      failed+=("$t")
    fi
  done
  if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz-replay: failed: ${failed[*]}"
    return 1
  fi
}

fuzz_one() {  # fuzz_one TARGET SECONDS
  local t="$1" seconds="$2" dirs extra=()
  mapfile -t dirs < <(input_dirs "$t")
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  if [ "${FUZZ_FORK:-0}" = 1 ]; then
    extra+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  fi
  # shellcheck disable=SC2206
  extra+=(${FUZZ_FLAGS:-})
  local log="$build/logs/run-$t.log" before
  before="$(find "$build/findings/$t" -type f | wc -l)"
  local TIMEFORMAT="%U %S" cpu status=0
  cpu="$( { time "$build/fuzz/fuzz_$t" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
      -dict="fuzz/dict/$(field "$t" 3).dict" -artifact_prefix="$build/findings/$t/" "${extra[@]}" \
      "$build/corpus/$t" "${dirs[@]}" >"$log" 2>&1 || echo "failed $?" >&2; } 2>&1)"
  grep -q '^failed' <<<"$cpu" && status=1
  cpu="$(grep -v '^failed' <<<"$cpu" | awk '{ printf "%.0f", $1 + $2 }')"
  if [ "$status" -eq 0 ]; then
    echo "fuzz-run: $t: ${cpu}s CPU: $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  else
    echo "fuzz-run: $t: ${cpu}s CPU: FINDING (log: $log; input under $build/findings/$t/)"
    grep -E '^#[0-9]+' "$log" | tail -n 1
    grep -E 'ERROR|SUMMARY|fuzz property broken|Test unit written' "$log" | head -n 20 || tail -n 20 "$log"
    return 1
  fi
  if [ "$(find "$build/findings/$t" -type f | wc -l)" -gt "$before" ]; then
    echo "fuzz-run: $t: new findings saved under $build/findings/$t/"
    return 1
  fi
}

do_run() {
  local seconds="$1" t status=0 parallel="${FUZZ_PARALLEL:-1}" pids=()
  for t in "${targets[@]}"; do
    if [ "$parallel" -le 1 ]; then
      fuzz_one "$t" "$seconds" || status=1
    else
      fuzz_one "$t" "$seconds" &
      pids+=($!)
      if [ "${#pids[@]}" -ge "$parallel" ]; then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
      fi
    fi
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  return "$status"
}

# One line per finding: its report's first telling line, and the input.
do_triage() {
  local t f sig
  for t in "${targets[@]}"; do
    [ -d "$build/findings/$t" ] || continue
    for f in "$build/findings/$t"/*; do
      [ -f "$f" ] || continue
      sig="$("$build/fuzz/fuzz_$t" "${limits[@]}" "$f" 2>&1 |
        grep -m1 -E 'fuzz property broken|runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' |
        sed -E "s/==[0-9]+==//; s/0x[0-9a-f]+/ADDR/g; s/ \(pc .*//; s#^(\.\./)+|^$root/##;
                s/(runtime error: [a-z -]+): .*/\1/")" || true
      printf '%s\t%s\t%s\t%s\n' "$t" "${sig:-no finding now}" "$(wc -c <"$f")" "$f"
    done
  done | sort -t$'\t' -k1,2 -k3,3n | awk -F'\t' '
    { key = $1 "\t" $2; if (!(key in n)) { order[++k] = key; small[key] = $4 " (" $3 " bytes)" } n[key]++ }
    END { for (i = 1; i <= k; i++) printf "%s\t%d inputs, smallest %s\n", order[i], n[order[i]], small[order[i]] }'
}

case "${1:-}" in
  build)
    do_build
    ;;
  replay)
    do_build
    do_replay
    ;;
  run)
    do_build
    do_run "${2:-60}"
    ;;
  triage)
    do_triage
    ;;
  ci)
    do_build
    do_replay
    do_run "${2:-15}"
    ;;
  *)
    sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
