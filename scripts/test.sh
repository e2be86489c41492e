#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs every needed package, builds, and
# runs the unit, host-service, CLI, symbol, real-iscsiadm and QEMU lab tests, then the sanitizer
# build, the fuzz corpus replay with a short fuzzing run, and the packaging checks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

bash scripts/install-deps.sh

# Release, as users and packagers build it: its -O3 finds warnings that -O2 does not, and they
# fail this build.
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DKXISCSI_WERROR=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

# The same tests again under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh

# A short real fuzzing run of every target, from the committed corpus (replayed above by ctest).
bash fuzz/run-fuzz.sh 60
