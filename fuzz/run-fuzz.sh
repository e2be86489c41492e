#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan, the plug-in code coverage-instrumented
# too) and fuzzes each one for a while, all at once, starting from the committed corpus.
#
#   fuzz/run-fuzz.sh [SECONDS_PER_TARGET]      (default 60)
#
# FUZZ_BUILD_DIR picks the build directory (default <repo>/build-fuzz); FUZZ_TARGETS a subset
# (default: session_report session_sections mpio_report mpio_markers command_line operations node_records). New inputs are kept in
# <build>/fuzz-work/<target>/, never written into fuzz/corpus/; an input that crashes or breaks
# an invariant is saved in <build>/fuzz-artifacts/ and fails the run. To keep a found input, copy
# it into fuzz/corpus/<target>/ (the replay test then runs it on every build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kx_prefix=run-fuzz
. scripts/lib.sh
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(${FUZZ_TARGETS:-session_report session_sections mpio_report mpio_markers command_line operations node_records})

if ! command -v clang++ >/dev/null; then
  echo "run-fuzz: clang++ not found; nothing fuzzed" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKXISCSI_FUZZ=ON -DKXISCSI_SANITIZE=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DKXISCSI_WERROR=ON -DKXISCSI_BUILD_BENCH=OFF >/dev/null
exes=()
for t in "${targets[@]}"; do exes+=("fuzz_${t}_fuzz"); done
kx_build_logged "$build" fuzz-build.log -j"$(nproc)" --target "${exes[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
pids=()
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  mkdir -p "$work"
  # The first directory receives what the run finds; the committed corpus and the seeds the build
  # copies from test fixtures are only read.
  seeds=()
  [ -d "$build/fuzz/seeds/$t" ] && seeds=("$build/fuzz/seeds/$t")
  "$build/bin/fuzz_${t}_fuzz" "$work" "$root/fuzz/corpus/$t" ${seeds[@]+"${seeds[@]}"} \
    -dict="$root/fuzz/$t.dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "run-fuzz: $t: $(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$build/fuzz-$t.log" | grep -Eo '[0-9]+$') runs, no fault"
  else
    failed=1
    echo "run-fuzz: $t: FAULT (log $build/fuzz-$t.log):" >&2
    grep -E -A30 'ERROR|invariant broken|deadly signal|timeout' "$build/fuzz-$t.log" | head -60 >&2 || tail -40 "$build/fuzz-$t.log" >&2
    ls "$artifacts"/"$t"-* 2>/dev/null >&2 || true
  fi
done
exit $failed
