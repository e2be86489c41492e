#!/usr/bin/env bash
# The unit, host-service, CLI and symbol tests and the fuzz corpus replay, built with
# AddressSanitizer (LeakSanitizer included) and UndefinedBehaviorSanitizer. Any report fails the
# run: the build stops at the first UB (-fno-sanitize-recover), ASan halts on its first error,
# and leaks are checked at every test program's exit. The lab, real-iscsiadm and Ansible
# collection tests (Python, nothing compiled) run in the ordinary build only; the benchmarks are
# not built here.
#
#   scripts/sanitize.sh            (build directory: $ASAN_BUILD_DIR, default <repo>/build-asan)
#
# The compiler is clang++ unless CXX names another (g++ works too).
set -euo pipefail
cd "$(dirname "$0")/.."
kx_prefix=sanitize
. scripts/lib.sh
build=${ASAN_BUILD_DIR:-$PWD/build-asan}
jobs=$(nproc)

if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  export CC=clang CXX=clang++
fi
extra=()
if "${CXX:-c++}" --version | grep -q 'Free Software Foundation'; then
  # g++ 12 under -fsanitize=address warns of "maybe uninitialized" members inside <regex> and
  # <functional> that are not; the sanitizers themselves still check what really runs.
  extra=(-DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized)
fi
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKXISCSI_SANITIZE=ON -DKXISCSI_WERROR=ON -DKXISCSI_BUILD_BENCH=OFF "${extra[@]}" >/dev/null
kx_build_logged "$build" sanitize-build.log -j"$jobs"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export LSAN_OPTIONS=report_objects=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE '^(lab|iscsiadm|bench|ansible)$'
